#include "transfer/ftp_conventions.h"

#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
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
        ConnectionRole control(ConnectionRole::kControl);
        connected = FtpConnect(target.c_str(), &handle);
    }
    if (connected == 0 || handle == nullptr) return 0;
    FtpConnection connection(handle);
    // Passive is the library's default; set it all the same, so that no
    // build of the library can turn a transfer into a connection the
    // device opens.
    if (!FtpOptions(FTPLIB_CONNMODE, FTPLIB_PASSIVE, connection.get())) return 0;
    *out = connection.release();
    return 1;
}

int ftpChdir(const char* directory, netbuf* connection) {
    if (directory == nullptr || connection == nullptr) return 0;
    if (!fitsOneLine(directory)) return 0;
    return FtpChdir(directory, connection) != 0 ? 1 : 0;
}

namespace {

// FtpLogin builds "PASS <password>" in a buffer of this size and refuses,
// without sending it, a password that does not fit.
constexpr std::size_t kLoginBufferSize = 64;

// One login attempt: 1 in, 0 refused (the device's 5xx, or a password that
// is never sent), -1 no answer in time.
int tryLogin(netbuf* connection, const std::string& password) {
    if (!fitsOneLine(password) || password.size() + 7 > kLoginBufferSize) return 0;
    // FtpLogin judges by the last reply it holds: when the exchange itself
    // fails, that is still the greeting's "2xx". Only a reply this login
    // received counts.
    char* reply = FtpLastResponse(connection);
    if (reply == nullptr) return -1;
    reply[0] = '\0';
    const int accepted = FtpLogin(kRootUser, password.c_str(), connection);
    if (reply[0] == '\0' || std::strchr(reply, '\n') == nullptr) return -1;
    if (accepted != 0 && reply[0] == '2') return 1;
    return reply[0] == '5' ? 0 : -1;
}

}  // namespace

int ftpLoginRoot(netbuf* connection, const std::string& password, bool* usedFactory,
                 bool* refused) {
    if (usedFactory != nullptr) *usedFactory = false;
    if (refused != nullptr) *refused = false;
    if (connection == nullptr) return 0;
    const int entered = tryLogin(connection, password);
    if (entered == 1) return 1;
    if (entered < 0) return 0;
    const int factory = tryLogin(connection, quelvard::factoryPassword());
    if (factory == 1) {
        if (usedFactory != nullptr) *usedFactory = true;
        return 1;
    }
    if (refused != nullptr) *refused = factory == 0;
    return 0;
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
    struct stat info {};
    if (::fstat(::fileno(local.get()), &info) != 0) return 0;
    transfer::TransferStep bound(
        transfer::uploadTotalMs(transfer::ftpLimits(), static_cast<std::size_t>(info.st_size)));
    transfer::ConnectionRole role(transfer::ConnectionRole::kData);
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

namespace {

// The reply that `bytes` begin with, as ftplib reads replies: one line, or
// "xyz-" lines up to the first that starts "xyz ". Its last line without
// the line end; "" when it is not complete.
std::string firstReplyEnd(const std::string& bytes) {
    std::size_t start = 0;
    std::string first;
    for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = bytes.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (start == 0) {
            if (line.size() < 4 || line[3] != '-') return line;
            first = line.substr(0, 3) + " ";
        } else if (line.compare(0, 4, first) == 0) {
            return line;
        }
    }
    return "";
}

// The device answered `verb` itself with a permanent refusal (5xx): the
// reply ftplib ended on is whole, and is the first that arrived after the
// command went. FtpAccess sends TYPE and PASV before the transfer's own
// command, and when that command's reply is not a refusal it reads one
// more; a reply cut by a limit, or bytes a device sent ahead of the
// command, say nothing about the file either.
bool refusedOutright(netbuf* nControl, const char* verb) {
    const char* reply = FtpLastResponse(nControl);
    if (reply == nullptr || reply[0] != '5' || transfer::lastCommandVerb() != verb) return false;
    std::string last = reply;
    if (last.empty() || last.back() != '\n') return false;
    last.pop_back();
    return firstReplyEnd(transfer::receivedSinceCommand()) == last;
}

// Splits a name listing into its names as its bytes arrive: lines end in
// LF or CR LF; empty lines are passed over. Fails (and stays failed) on a
// line longer than kListingLineMax, a name no file system holds, or more
// than kListingMaxBytes / kListingMaxNames.
class ListingSplitter {
public:
    explicit ListingSplitter(std::vector<std::string>* names) : names_(names) {}

    bool take(const char* bytes, std::size_t n) {
        if (failed_) return false;
        bytes_ += n;
        if (bytes_ > transfer::kListingMaxBytes) return fail(transfer::LimitReached::ListingSize);
        for (std::size_t i = 0; i < n; ++i) {
            if (bytes[i] != '\n') {
                // One more byte than a name: room for the CR of a CR LF.
                if (line_.size() > static_cast<std::size_t>(transfer::kListingLineMax)) {
                    return fail(transfer::LimitReached::LineLength);
                }
                line_ += bytes[i];
                continue;
            }
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            if (!line_.empty() && !endName()) return false;
            line_.clear();
        }
        return true;
    }

    // At the end of the data: a last line without its line end is a cut.
    bool finish() { return !failed_ && line_.empty(); }

private:
    bool endName() {
        if (line_.size() > static_cast<std::size_t>(transfer::kListingLineMax)) {
            return fail(transfer::LimitReached::LineLength);
        }
        // A name holds neither a slash nor a zero byte.
        if (line_.find_first_of(std::string("/\0", 2)) != std::string::npos) return fail();
        if (names_->size() >= static_cast<std::size_t>(transfer::kListingMaxNames)) {
            return fail(transfer::LimitReached::ListingSize);
        }
        names_->push_back(line_);
        return true;
    }

    bool fail(transfer::LimitReached limit = transfer::LimitReached::None) {
        if (limit != transfer::LimitReached::None) transfer::noteLimitReached(limit);
        failed_ = true;
        return false;
    }

    std::vector<std::string>* names_;
    std::string line_;
    std::size_t bytes_ = 0;
    bool failed_ = false;
};

}  // namespace

int FtpFetch(const char* remotePath, std::size_t limit, std::string* out, netbuf* nControl,
             bool* refused) {
    if (refused != nullptr) *refused = false;
    if (out == nullptr || nControl == nullptr) return 0;
    out->clear();
    transfer::TransferStep bound(transfer::ftpLimits().smallTransferMs);
    transfer::ConnectionRole role(transfer::ConnectionRole::kData);
    netbuf* data = nullptr;
    // No earlier reply may pass for this transfer's.
    if (char* reply = FtpLastResponse(nControl)) reply[0] = '\0';
    if (!FtpAccess(remotePath, FTPLIB_FILE_READ, FTPLIB_IMAGE, nControl, &data)) {
        if (refused != nullptr) *refused = refusedOutright(nControl, "RETR");
        return 0;
    }
    // Image mode: each FtpRead is one read of the socket into this buffer.
    char buffer[1024];
    bool readFailed = false;
    while (out->size() < limit) {
        const int n = FtpRead(buffer, static_cast<int>(sizeof buffer), data);
        if (n <= 0) {
            // The library answers the end of the file and a failed read alike.
            readFailed = transfer::lastReadError() != 0;
            break;
        }
        out->append(buffer, std::min(static_cast<std::size_t>(n), limit - out->size()));
    }
    // A file cut at the limit may end with the server's "transfer aborted":
    // what was wanted has arrived all the same.
    const bool atLimit = out->size() >= limit;
    const int confirmed = FtpClose(data);
    if (atLimit) return 1;
    return confirmed && !readFailed ? 1 : 0;
}

int FtpListNames(netbuf* nControl, std::vector<std::string>* names) {
    if (names == nullptr) return 0;
    names->clear();
    if (nControl == nullptr) return 0;
    transfer::TransferStep bound(transfer::ftpLimits().smallTransferMs);
    transfer::ConnectionRole role(transfer::ConnectionRole::kData);
    netbuf* data = nullptr;
    // Image mode: the library hands over the socket's bytes as they come,
    // and never through its line reader.
    if (!FtpAccess(nullptr, FTPLIB_DIR, FTPLIB_IMAGE, nControl, &data)) return 0;
    ListingSplitter splitter(names);
    char buffer[4096];
    bool whole = false;
    for (;;) {
        const int n = FtpRead(buffer, static_cast<int>(sizeof buffer), data);
        if (n <= 0) {
            whole = transfer::lastReadError() == 0 && splitter.finish();
            break;
        }
        if (!splitter.take(buffer, static_cast<std::size_t>(n))) break;
    }
    // Closing the data connection reads the server's final reply.
    const int confirmed = FtpClose(data);
    if (whole && confirmed) return 1;
    names->clear();
    return 0;
}
