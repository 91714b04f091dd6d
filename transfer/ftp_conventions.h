// How the tool talks FTP to a device, on top of ftplib's public interface.
// Free of the GUI toolkit: texts here are 8-bit strings in the local code
// page (see transfer/ftp_text.h for the conversion from the dialog's texts).
//
// Every conversation opens its own control connection with ftpOpenLogged(),
// does its few commands and ends with FtpClose (never FtpQuit, so no QUIT is
// sent). Every connection is put in passive mode explicitly; no callback is
// ever set. Time and size limits on the connections: transfer/socket_limits.h,
// listed in transfer/README.md ("Limits").
#pragma once

#include <ftplib.h>

#include <memory>
#include <string>
#include <vector>

// Sets the mode of a file on the device: sends the single command line
// "SITE CHMOD <mode> <path>" CR LF on the control connection and reads the
// reply. Returns 1 on a 2xx reply, otherwise 0. Returns 0 without sending
// anything when the line, with its CR LF and the terminating zero, does not
// fit the library's 1024-byte command buffer, when mode or path holds a line
// break (it would turn into a second command), or when nControl is not a
// control connection. The connection stays usable afterwards.
int FtpChmod(const char* path, const char* mode, netbuf* nControl);

// Stores the local file localPath as remotePath with transfer type mode
// ('A' or 'I'). Returns 1 only when every byte was handed over AND the
// server's final reply confirms the store. (FtpPut does not look at that
// reply, so an upload that the server cut or refused after the last byte
// had left would pass as stored.) The data connection is always closed.
// The whole transfer is bounded by transfer::uploadTotalMs() for the
// file's size.
int FtpStore(const char* localPath, const char* remotePath, char mode, netbuf* nControl);

// Reads the device file remotePath (type I) into *out, at most limit bytes:
// a longer file is cut at limit and its transfer closed. Returns 1 when the
// file was read (its whole length, or the first limit bytes) and the server
// confirmed the transfer; 0 when the server refused it, the data connection
// failed, the transfer was cut or ran out of time. *refused (when given)
// is true only when the server answered the RETR itself with a 5xx reply:
// the file is missing or unreadable, as opposed to a read that failed (a
// refused TYPE or PASV is such a failure). *out holds what arrived either
// way.
int FtpFetch(const char* remotePath, std::size_t limit, std::string* out, netbuf* nControl,
             bool* refused = nullptr);

// Reads the name listing (NLST, type I) of the current remote directory
// into *names, in the order listed, through the tool's own bounded buffer:
// lines end in LF or CR LF, empty lines are passed over. Returns 1 only
// when the whole listing arrived and the server confirmed it with a 2xx
// reply; 0 (and *names empty) when the listing was refused, a read failed,
// the data ended inside a line (a cut), it ran out of time, or it holds
// more than transfer::kListingMaxBytes or kListingMaxNames, a line longer
// than kListingLineMax, or a name with a '/' or a zero byte.
int FtpListNames(netbuf* nControl, std::vector<std::string>* names);

namespace transfer {

inline constexpr const char* kRootUser = "root";

// Size of the library's buffer for one command line (text, CR LF, zero).
inline constexpr std::size_t kCommandBufferSize = 1024;

// Closes a connection handle with FtpClose.
struct FtpCloser {
    void operator()(netbuf* handle) const {
        if (handle != nullptr) FtpClose(handle);
    }
};
using FtpConnection = std::unique_ptr<netbuf, FtpCloser>;

// "host:port", joined without blanks; both parts are passed as they stand.
std::string connectString(const std::string& host, const std::string& port);

// Connects to host:port and logs in as root with password; if the server
// refuses it, tries the factory password on the same connection. Returns 1
// and the open control connection in *out when one of them was accepted;
// *usedFactory (when given) tells whether it was the factory password.
// Returns 0 when the connection fails (nothing is sent) or both passwords are
// refused (the connection is then closed with FtpClose). A text holding a
// zero byte, CR or LF is refused before anything is sent. A password that
// does not fit the library's command buffer (58 bytes or more) is refused by
// the library without being sent, so the factory password is tried. A port
// that is neither a number nor a known TCP service name fails without a
// connection (the library itself would crash on it).
int ftpOpenLogged(const std::string& host, const std::string& port,
                  const std::string& password, netbuf** out, bool* usedFactory);

// The two halves of ftpOpenLogged, for a caller that reports them apart.
// ftpConnect: 1 and the new control connection in *out, or 0 (nothing sent).
int ftpConnect(const std::string& host, const std::string& port, netbuf** out);
// ftpChdir: changes the remote directory; 1 only on a 2xx reply (the
// library's FtpChdir result), so that a refused change is never taken for
// the directory it named.
int ftpChdir(const char* directory, netbuf* connection);
// ftpLoginRoot: logs in as root with password, else with the factory
// password on the same connection. 1 when one was accepted (*usedFactory
// tells which), 0 otherwise; the caller closes the connection. The factory
// password is tried only after the device refused the first one (a 5xx
// reply, or a password the library would not send): a login whose reply
// never came leaves the connection in no state to reuse. *refused (when
// given) tells a device that turned the passwords down from one that
// stopped answering.
int ftpLoginRoot(netbuf* connection, const std::string& password, bool* usedFactory,
                 bool* refused = nullptr);

}  // namespace transfer
