#include "transfer/ftp_conventions.h"

#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "settings/settings.h"
#include "transfer/socket_limits.h"

namespace {

bool holdsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// A text that travels on the control connection (or into the connect
// string) must arrive whole: no zero byte that would cut it, no line break
// that would start another command.
bool fitsOneLine(const std::string& text) {
    return text.find('\0') == std::string::npos && !holdsLineBreak(text);
}

// ftplib reads everything after the first ":" of the connect string as the
// port: a number when it begins with a digit, otherwise a TCP service name.
// It does not check the result of its service-name lookup and crashes on a
// name that no service has (" 21", "+21", an empty port), so such a port
// fails here, before the library sees it, just as a failed connect would.
bool libraryCanReadPort(const std::string& target) {
    const std::string port = target.substr(target.find(':') + 1);
    if (!port.empty() && std::isdigit(static_cast<unsigned char>(port[0]))) return true;
    servent entry{};
    servent* result = nullptr;
    char buffer[1024];
    return getservbyname_r(port.c_str(), "tcp", &entry, buffer, sizeof buffer, &result) == 0 &&
           result != nullptr;
}

}  // namespace

int FtpChmod(const char* path, const char* mode, netbuf* nControl) {
    if (path == nullptr || mode == nullptr || nControl == nullptr) return 0;
    const std::string argument = std::string("CHMOD ") + mode + " " + path;
    if (holdsLineBreak(argument)) return 0;
    // FtpSite sends "SITE " + argument + CR LF from a buffer of this size.
    const std::size_t lineWithTerminator = 5 + argument.size() + 2 + 1;
    if (lineWithTerminator > transfer::kCommandBufferSize) return 0;
    // FtpSite refuses handles that are not control connections itself.
    return FtpSite(argument.c_str(), nControl) != 0 ? 1 : 0;
}

namespace transfer {

std::string connectString(const std::string& host, const std::string& port) {
    return host + ":" + port;
}

int ftpConnect(const std::string& host, const std::string& port, netbuf** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    if (!fitsOneLine(host) || !fitsOneLine(port)) return 0;

    // The direct check runs outside any job; its sockets still get limits.
    std::optional<SocketScope> ownScope;
    if (!SocketScope::active()) ownScope.emplace(nullptr);

    const std::string target = connectString(host, port);
    if (!libraryCanReadPort(target)) return 0;
    netbuf* handle = nullptr;
    int connected = 0;
    {
        ControlConnectPhase control;
        connected = FtpConnect(target.c_str(), &handle);
    }
    if (connected == 0 || handle == nullptr) return 0;
    *out = handle;
    return 1;
}

int ftpLoginRoot(netbuf* connection, const std::string& password, bool* usedFactory) {
    if (usedFactory != nullptr) *usedFactory = false;
    if (connection == nullptr) return 0;
    if (fitsOneLine(password) && FtpLogin(kRootUser, password.c_str(), connection) != 0) return 1;
    const std::string factory = quelvard::factoryPassword();
    if (!fitsOneLine(factory) || FtpLogin(kRootUser, factory.c_str(), connection) == 0) return 0;
    if (usedFactory != nullptr) *usedFactory = true;
    return 1;
}

int ftpOpenLogged(const std::string& host, const std::string& port,
                  const std::string& password, netbuf** out, bool* usedFactory) {
    if (out == nullptr) return 0;
    *out = nullptr;
    if (usedFactory != nullptr) *usedFactory = false;
    if (!fitsOneLine(password)) return 0;
    netbuf* handle = nullptr;
    if (!ftpConnect(host, port, &handle)) return 0;
    FtpConnection connection(handle);
    if (!ftpLoginRoot(connection.get(), password, usedFactory)) {
        return 0;  // connection closes here, without QUIT
    }
    *out = connection.release();
    return 1;
}

}  // namespace transfer

int FtpStore(const char* localPath, const char* remotePath, char mode, netbuf* nControl) {
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> local(std::fopen(localPath, mode == 'I' ? "rb" : "r"));
    if (!local) return 0;
    netbuf* data = nullptr;
    if (!FtpAccess(remotePath, FTPLIB_FILE_WRITE, mode, nControl, &data)) return 0;
    std::vector<char> buffer(64 * 1024);
    int whole = 1;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), local.get());
        if (n == 0) break;
        if (FtpWrite(buffer.data(), static_cast<int>(n), data) < static_cast<int>(n)) {
            whole = 0;
            break;
        }
    }
    if (std::ferror(local.get())) whole = 0;
    // Closing the data connection reads the server's final reply.
    const int confirmed = FtpClose(data);
    return whole && confirmed ? 1 : 0;
}

int FtpFetch(const char* remotePath, std::size_t limit, std::string* out, netbuf* nControl) {
    if (out == nullptr) return 0;
    out->clear();
    netbuf* data = nullptr;
    if (!FtpAccess(remotePath, FTPLIB_FILE_READ, FTPLIB_IMAGE, nControl, &data)) return 0;
    char buffer[1024];
    // The library answers both the end of the file and a failed read with
    // a result below 1; the server's final reply tells them apart.
    while (out->size() < limit) {
        const int n = FtpRead(buffer, static_cast<int>(sizeof buffer), data);
        if (n <= 0) break;
        out->append(buffer, std::min(static_cast<std::size_t>(n), limit - out->size()));
    }
    // A file cut at the limit may end with the server's "transfer aborted":
    // what was wanted has arrived all the same.
    const bool atLimit = out->size() >= limit;
    const int confirmed = FtpClose(data);
    return confirmed || atLimit ? 1 : 0;
}
