/*
 * Converts wxString arguments to local 8-bit strings and hands them to the std::string overloads
 * of the same names. Each wrapper resets the outputs it was given, converts its texts, and calls
 * on only if every conversion succeeded. toLocal8Bit fills its output as its last step, so a
 * failure leaves it empty.
 */
#include "transfer/ftp_text.h"

#include <wx/strconv.h>

#include "transfer/ftp_conventions.h"

namespace transfer {

int toLocal8Bit(const wxString& text, std::string* out) {
    if (out == nullptr) return 0;
    out->clear();
    // Empty text is a success, not a failure: an empty password passes on as "".
    if (text.empty()) return 1;
    const std::wstring wide = text.ToStdWstring();
    const std::size_t needed = wxConvLibc.FromWChar(nullptr, 0, wide.c_str(), wide.length());
    // wxCONV_FAILED is the largest size_t, so it must not reach the allocation below.
    if (needed == wxCONV_FAILED) return 0;
    std::string bytes(needed, '\0');
    const std::size_t written = wxConvLibc.FromWChar(&bytes[0], bytes.size(), wide.c_str(), wide.length());
    if (written == wxCONV_FAILED) return 0;
    bytes.resize(written);
    // A C string ends at its first zero: "ab\0cd" would arrive as "ab".
    if (bytes.find('\0') != std::string::npos) return 0;
    *out = std::move(bytes);
    return 1;
}

int ftpOpenLogged(const wxString& host, const wxString& port, const wxString& password,
                  netbuf** out, bool* usedFactory) {
    if (out != nullptr) *out = nullptr;
    if (usedFactory != nullptr) *usedFactory = false;
    std::string host8, port8, password8;
    if (!toLocal8Bit(host, &host8) || !toLocal8Bit(port, &port8) ||
        !toLocal8Bit(password, &password8)) {
        return 0;
    }
    // The std::string arguments select the other overload, so this does not recurse.
    return ftpOpenLogged(host8, port8, password8, out, usedFactory);
}

int ftpConnect(const wxString& host, const wxString& port, netbuf** out) {
    if (out != nullptr) *out = nullptr;
    std::string host8, port8;
    if (!toLocal8Bit(host, &host8) || !toLocal8Bit(port, &port8)) return 0;
    return ftpConnect(host8, port8, out);
}

int ftpLoginRoot(netbuf* connection, const wxString& password, bool* usedFactory,
                 bool* refused) {
    if (usedFactory != nullptr) *usedFactory = false;
    if (refused != nullptr) *refused = false;
    std::string password8;
    if (!toLocal8Bit(password, &password8)) {
        if (refused != nullptr) *refused = true;  // never sent: as good as refused
        return 0;
    }
    return ftpLoginRoot(connection, password8, usedFactory, refused);
}

}  // namespace transfer
