// libFuzzer target for the client side of FTP: a server in this process
// plays the device from the fuzzed bytes, and one FtpJobThread job (the
// product's path, with ftplib and the time limits of socket_limits.cpp
// inside) talks to it on loopback.
//
// Input: the first byte picks the job (search "/etc", read "/etc/version",
// upload into "/tmp", upload into "/bin" with its SITE CHMOD, delete). The
// rest is split at every 0xFF byte into pieces that the server uses in
// order: the greeting of each connection, then one piece per command it
// receives. After a RETR, NLST, LIST or STOR answered by a piece that
// starts with '1', the next piece is the data connection's content and
// the one after it the final reply. Inside a piece, 0xFE and a letter is a
// step instead of bytes:
//   C  close the control connection now      S  say nothing more
//   W n  cut here: what came before goes out, then a pause of n ms (0-254),
//        on a reply or a data connection alike
//   P  the same with a pause of 5 ms         R n c  byte c repeated 16*n times
//   r n c  byte c repeated n times           A  (PASV) where the address goes
//   H  (data) keep the data connection open  F  (data) send the final reply before the data
//   X  (STOR) close the data connection without reading it
// When the pieces run out the server closes the connection.
//
// Besides libFuzzer's own changes, half of the mutations are made here
// (LLVMFuzzerCustomMutator): a line of a piece (half the time a data
// connection's) lengthened to, or cut at, one of the sizes of the buffers
// that device bytes pass through (ftplib's 1024-byte reply and 8192-byte
// line buffers, the tool's 255-byte names and 1024- and 4096-byte reads),
// or a piece cut anywhere.
//
// The only address a client may be sent to is the server's own: a PASV
// reply that starts with '2' always carries "(127,0,0,1,p1,p2)" with the
// real data port, placed early in a line of its own, and every other byte
// sent on a control connection has its '(' replaced (ftplib reads the
// address after the first '(' of whatever it takes for the PASV reply).
// connect() below traps on any other target. Run it in a network namespace
// of its own (tests/transfer/fuzz.sh does).
//
// Besides the sanitizers it traps when a job outlives its deadline, when a
// file descriptor, thread or listing file is left behind, when the read
// job's content is not what the server sent, when a read is "not found"
// although its RETR was not refused, when a search finds a name the listing
// did not hold or misses one that a whole line of it held, or when a
// password reaches a trace line.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/socket_limits.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kSeparator = 0xFF;
constexpr unsigned char kEscape = 0xFE;
constexpr const char* kPassword = "fuzz-Pw-91";
constexpr const char* kSearchName = "KESTO_ZB4410";
constexpr const char* kOtherName = "ethers";  // looked for in the same listing
// Longest part of a line that may stand before the PASV address: ftplib
// reads a reply line in pieces of 1023 bytes, and the address must arrive
// whole in the first one.
constexpr std::size_t kAddressColumnMax = 800;
// Bounds of the server's own waits; the client gives up long before.
constexpr int kServerWaitMs = 1500;
// The client's limits: a silent server costs one of them.
constexpr transfer::FtpLimits kFuzzLimits{100, 15, 15};
constexpr std::size_t kUploadReadMax = 1 << 20;

// FUZZ_FTP_VERBOSE=1: the conversation and the job's outcome on standard
// error, for reading a finding.
const bool gVerbose = std::getenv("FUZZ_FTP_VERBOSE") != nullptr;

void show(const char* who, const std::string& bytes) {
    if (!gVerbose) return;
    std::string text;
    for (const unsigned char c : bytes) {
        if (c == '\r') {
            text += "\\r";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    if (text.size() > 300) text = text.substr(0, 150) + "..." + text.substr(text.size() - 100);
    std::fprintf(stderr, "  %s %zu: %s\n", who, bytes.size(), text.c_str());
}

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "fuzz_ftp_client: %s\n", what);
    __builtin_trap();
}

// Conversation shapes as extra coverage: ftplib is not instrumented, so
// the order of the commands it sends is made visible here.
__attribute__((section("__libfuzzer_extra_counters"))) std::uint8_t gShape[2048];

void noteShape(std::size_t index) {
    std::uint8_t& counter = gShape[index % sizeof gShape];
    if (counter < 255) ++counter;
}

// ---------------------------------------------------------------------------
// Pieces of the script.

enum class Op { Bytes, Pause, Close, Silent, Address, Hold, FinalFirst, Drop };

struct Step {
    Op op;
    std::string bytes;
    int ms = 5;  // Pause
};

using Piece = std::vector<Step>;

Piece parsePiece(const std::uint8_t* p, std::size_t n) {
    Piece piece;
    auto addBytes = [&piece](const std::string& bytes) {
        if (piece.empty() || piece.back().op != Op::Bytes) piece.push_back({Op::Bytes, {}});
        piece.back().bytes += bytes;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != kEscape) {
            addBytes(std::string(1, static_cast<char>(p[i])));
            continue;
        }
        if (++i >= n) break;
        switch (p[i]) {
            case 'C': piece.push_back({Op::Close, {}}); break;
            case 'S': piece.push_back({Op::Silent, {}}); break;
            case 'P': piece.push_back({Op::Pause, {}}); break;
            case 'W':
                if (i + 1 < n) piece.push_back({Op::Pause, {}, p[++i]});
                break;
            case 'r':
                if (i + 2 < n) {
                    addBytes(std::string(p[i + 1], static_cast<char>(p[i + 2])));
                    i += 2;
                } else {
                    i = n;
                }
                break;
            case 'A': piece.push_back({Op::Address, {}}); break;
            case 'H': piece.push_back({Op::Hold, {}}); break;
            case 'F': piece.push_back({Op::FinalFirst, {}}); break;
            case 'X': piece.push_back({Op::Drop, {}}); break;
            case 'R':
                if (i + 2 < n) {
                    addBytes(std::string(16u * p[i + 1], static_cast<char>(p[i + 2])));
                    i += 2;
                } else {
                    i = n;
                }
                break;
            default: break;  // unknown steps are left out
        }
    }
    return piece;
}

std::vector<Piece> splitPieces(const std::uint8_t* data, std::size_t size) {
    std::vector<Piece> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == kSeparator) {
            pieces.push_back(parsePiece(data + start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

// The first byte a piece sends, '\0' when it sends none.
char firstSent(const Piece& piece) {
    for (const Step& step : piece) {
        if (step.op == Op::Close || step.op == Op::Silent) return '\0';
        if (step.op == Op::Bytes && !step.bytes.empty()) return step.bytes[0];
    }
    return '\0';
}

// Whether `bytes` are exactly one reply as ftplib reads it: one line, or
// "xyz-" lines up to the first that starts "xyz ", the last line ending
// the bytes. Anything more waits in the library's buffer for the next
// command's reply.
bool wholeReply(const std::string& bytes) {
    if (bytes.empty() || bytes.back() != '\n') return false;
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; start < bytes.size(); start = end + 1) {
        end = bytes.find('\n', start);
        lines.push_back(bytes.substr(start, end - start));
    }
    if (lines.front().size() < 4 || lines.front()[3] != '-') return lines.size() == 1;
    const std::string last = lines.front().substr(0, 3) + " ";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].compare(0, 4, last) == 0) return i + 1 == lines.size();
    }
    return false;
}

bool has(const Piece& piece, Op op) {
    return std::any_of(piece.begin(), piece.end(), [op](const Step& s) { return s.op == op; });
}

char firstByte(const Piece& piece) {
    return !piece.empty() && piece.front().op == Op::Bytes && !piece.front().bytes.empty()
               ? piece.front().bytes[0]
               : '\0';
}

// ---------------------------------------------------------------------------
// Mutations that know the format: lines of a piece at the buffers' sizes.

// Sizes a device's line may meet on its way in: ftplib's 1024-byte reply
// buffer and 8192-byte line buffer, the tool's names (255) and its reads.
constexpr std::size_t kBoundaries[] = {1,    255,  256,  511,  512,  1022,
                                       1023, 1024, 1025, 4096, 8191, 8192};

// The piece's bytes, steps other than bytes left out.
std::string bytesOf(const Piece& piece) {
    std::string out;
    for (const Step& step : piece) {
        if (step.op == Op::Bytes) out += step.bytes;
    }
    return out;
}

// Puts `step` at byte `offset` of the piece's bytes, cutting a bytes step
// in two where needed.
void insertStep(Piece* piece, std::size_t offset, Step step) {
    for (std::size_t i = 0; i < piece->size(); ++i) {
        Step& here = (*piece)[i];
        if (here.op != Op::Bytes) continue;
        if (offset > here.bytes.size()) {
            offset -= here.bytes.size();
            continue;
        }
        Step tail{Op::Bytes, here.bytes.substr(offset)};
        here.bytes.erase(offset);
        const auto at = piece->begin() + static_cast<std::ptrdiff_t>(i) + 1;
        piece->insert(piece->insert(at, std::move(step)) + 1, std::move(tail));
        return;
    }
    piece->push_back(std::move(step));
}

// The inverse of parsePiece: runs as R/r steps (so long lines stay short
// inputs), 0xFE as a run of one; 0xFF cannot be in a piece and is left out.
void appendPiece(const Piece& piece, std::string* out) {
    const char escape = static_cast<char>(kEscape);
    for (const Step& step : piece) {
        switch (step.op) {
            case Op::Bytes:
                for (std::size_t i = 0; i < step.bytes.size();) {
                    const char c = step.bytes[i];
                    std::size_t run = 1;
                    while (i + run < step.bytes.size() && step.bytes[i + run] == c) ++run;
                    i += run;
                    if (c == static_cast<char>(kSeparator)) continue;
                    if (run < 6 && c != escape) {
                        out->append(run, c);
                        continue;
                    }
                    for (; run >= 16; run -= 16 * std::min<std::size_t>(run / 16, 254)) {
                        *out += {escape, 'R', static_cast<char>(std::min<std::size_t>(run / 16, 254)), c};
                    }
                    if (run > 0) *out += {escape, 'r', static_cast<char>(run), c};
                }
                break;
            case Op::Pause: *out += {escape, 'W', static_cast<char>(std::min(step.ms, 254))}; break;
            case Op::Close: *out += {escape, 'C'}; break;
            case Op::Silent: *out += {escape, 'S'}; break;
            case Op::Address: *out += {escape, 'A'}; break;
            case Op::Hold: *out += {escape, 'H'}; break;
            case Op::FinalFirst: *out += {escape, 'F'}; break;
            case Op::Drop: *out += {escape, 'X'}; break;
        }
    }
}

// Mostly short pauses, now and then one past the time limits.
int pickPause(std::minstd_rand& random) {
    const unsigned roll = random() % 10;
    if (roll < 7) return 1 + static_cast<int>(random() % 10);
    if (roll < 9) return 10 + static_cast<int>(random() % 50);
    return static_cast<int>(random() % 255);
}

// One change of the input's pieces; false when it had nothing to change.
bool mutatePieces(std::vector<Piece>* pieces, std::minstd_rand& random) {
    // Half the time a data connection's piece: one after a 1xx reply.
    std::vector<std::size_t> withBytes, data;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
        if (bytesOf((*pieces)[i]).empty()) continue;
        withBytes.push_back(i);
        if (i > 0 && firstSent((*pieces)[i - 1]) == '1') data.push_back(i);
    }
    if (withBytes.empty()) return false;
    const std::vector<std::size_t>& from = !data.empty() && random() % 2 == 0 ? data : withBytes;
    Piece& piece = (*pieces)[from[random() % from.size()]];
    const std::string bytes = bytesOf(piece);
    const unsigned kind = random() % 4;
    if (kind == 0) {  // a cut anywhere
        insertStep(&piece, 1 + random() % bytes.size(), Step{Op::Pause, {}, pickPause(random)});
        return true;
    }
    // A line of the piece: [start, end), end at its line end.
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        if (bytes[i] == '\n') starts.push_back(i + 1);
    }
    const std::size_t start = starts[random() % starts.size()];
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start && bytes[end - 1] == '\r') --end;
    const std::size_t size = kBoundaries[random() % (sizeof kBoundaries / sizeof *kBoundaries)];
    // Lengthened to the size exactly (kind 1), or past it and cut there.
    const std::size_t wanted = kind == 1 ? size : size + 1 + random() % 16;
    if (end - start < wanted) {
        insertStep(&piece, end, Step{Op::Bytes, std::string(wanted - (end - start), 'x')});
        std::vector<Step> merged;  // adjacent bytes steps as parsePiece makes them
        for (Step& step : piece) {
            if (step.op == Op::Bytes && !merged.empty() && merged.back().op == Op::Bytes) {
                merged.back().bytes += step.bytes;
            } else {
                merged.push_back(std::move(step));
            }
        }
        piece = std::move(merged);
    }
    if (kind != 1) insertStep(&piece, start + size, Step{Op::Pause, {}, pickPause(random)});
    return true;
}

// ---------------------------------------------------------------------------
// Process-wide state, made once.

int gControlListen = -1;
int gDataListen = -1;
int gControlPort = 0;
int gDataPort = 0;
std::string gWorkDir;
std::string gUploadPath;
std::string gListingPath;

int listenOnLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    check(fd >= 0, "no listening socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind failed");
    check(::listen(fd, 16) == 0, "listen failed");
    socklen_t len = sizeof addr;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname failed");
    *port = ntohs(addr.sin_port);
    return fd;
}

// A reply sent in parts must not wait for the client's delayed ACK.
void noDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
    return n;
}

// ---------------------------------------------------------------------------
// The server.

class Server {
public:
    Server(std::vector<Piece> pieces, int stopFd) : pieces_(std::move(pieces)), stopFd_(stopFd) {}

    void run() {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            if (!waitFor(gControlListen, POLLIN, kServerWaitMs)) {
                if (stopped()) break;
                continue;
            }
            const int fd =
                ::accept4(gControlListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            noDelay(fd);
            session(fd);
            beginReply();  // judges the session's last reply
            closeData();
            ::close(fd);
        }
    }

    // Everything the server sent on data connections for RETR / NLST.
    std::string retrData;
    std::string listData;
    // A RETR was answered with a reply whose first byte is '5', or the
    // conversation was out of step up to that reply (see wholeReply): the
    // client may then take other bytes for it.
    bool retrRefused = false;

private:
    enum class After { Go, Closed, Silent };

    bool stopped() const {
        pollfd p{stopFd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // 1 when fd is ready; 0 on stop or after ms.
    bool waitFor(int fd, short events, int ms) const {
        pollfd fds[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, ms);
            if (r < 0 && errno == EINTR) continue;
            return r > 0 && fds[1].revents == 0 && fds[0].revents != 0;
        }
    }

    const Piece* nextPiece() {
        if (next_ >= pieces_.size()) return nullptr;
        return &pieces_[next_++];
    }

    bool sendAll(int fd, const std::string& bytes) {
        show(fd == data_ ? "server data" : "server", bytes);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!waitFor(fd, POLLOUT, kServerWaitMs)) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Control bytes: no '(' but the address's, and the length of the
    // line being sent is followed.
    bool sendControl(int fd, std::string bytes) {
        std::replace(bytes.begin(), bytes.end(), '(', '[');
        replySent_ += bytes;
        const std::size_t lastBreak = bytes.rfind('\n');
        lineLength_ = lastBreak == std::string::npos ? lineLength_ + bytes.size()
                                                     : bytes.size() - lastBreak - 1;
        return sendAll(fd, bytes);
    }

    bool sendAddress(int fd) {
        if (lineLength_ > kAddressColumnMax && !sendControl(fd, "\r\n")) return false;
        char address[64];
        std::snprintf(address, sizeof address, "(127,0,0,1,%d,%d)", gDataPort / 256,
                      gDataPort % 256);
        lineLength_ += std::strlen(address);
        replySent_ += address;
        return sendAll(fd, address);
    }

    // Ends early when the job is over.
    void pause(int ms) const {
        pollfd p{stopFd_, POLLIN, 0};
        ::poll(&p, 1, ms);
    }

    After sendPiece(int fd, const Piece& piece, bool control) {
        for (const Step& step : piece) {
            switch (step.op) {
                case Op::Bytes:
                    if (!(control ? sendControl(fd, step.bytes) : sendAll(fd, step.bytes))) {
                        return After::Closed;
                    }
                    break;
                case Op::Pause: pause(step.ms); break;
                case Op::Close: return After::Closed;
                case Op::Silent: return After::Silent;
                default: break;
            }
        }
        return After::Go;
    }

    // PASV: a reply that starts with '2' names the server's data port; the
    // address goes where the piece says, else at the end of its first line.
    After sendPasv(int fd, const Piece& piece) {
        drainData();
        if (firstByte(piece) != '2') return sendPiece(fd, piece, true);
        Piece reply = piece;
        if (!has(reply, Op::Address)) {
            bool placed = false;
            for (std::size_t i = 0; i < reply.size() && !placed; ++i) {
                if (reply[i].op != Op::Bytes) continue;
                const std::size_t at = reply[i].bytes.find_first_of("\r\n");
                if (at == std::string::npos) continue;
                Step rest{Op::Bytes, reply[i].bytes.substr(at)};
                reply[i].bytes.erase(at);
                reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(i) + 1, {Op::Address, {}});
                reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(i) + 2, rest);
                placed = true;
            }
            if (!placed) reply.push_back({Op::Address, {}});
        }
        for (const Step& step : reply) {
            if (step.op == Op::Address) {
                if (!sendAddress(fd)) return After::Closed;
                continue;
            }
            const After after = sendPiece(fd, Piece{step}, true);
            if (after != After::Go) return after;
        }
        return After::Go;
    }

    // Connections the client left in the data port's queue.
    void drainData() {
        for (;;) {
            const int fd = ::accept4(gDataListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ::close(fd);
        }
    }

    void closeData() {
        if (data_ >= 0) ::close(data_);
        data_ = -1;
    }

    bool acceptData() {
        if (data_ >= 0) return true;
        if (!waitFor(gDataListen, POLLIN, kServerWaitMs)) return false;
        data_ = ::accept4(gDataListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (data_ < 0) return false;
        noDelay(data_);
        return true;
    }

    void readUpload() {
        char buffer[4096];
        std::size_t total = 0;
        while (total < kUploadReadMax && waitFor(data_, POLLIN, kServerWaitMs)) {
            const ssize_t n = ::recv(data_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            total += static_cast<std::size_t>(n);
        }
    }

    // After a preliminary reply: the data connection's piece, then the
    // final reply.
    After transfer(int fd, const std::string& command) {
        const Piece* data = nextPiece();
        const Piece* final = data != nullptr ? nextPiece() : nullptr;
        const bool finalFirst = data != nullptr && has(*data, Op::FinalFirst);
        if (finalFirst && final != nullptr) {
            beginReply();
            const After after = sendPiece(fd, *final, true);
            if (after != After::Go) return after;
        }
        if (data != nullptr && acceptData()) {
            if (command == "STOR") {
                if (!has(*data, Op::Drop) && !has(*data, Op::Hold)) readUpload();
            } else {
                std::string& sent = command == "RETR" ? retrData : listData;
                for (const Step& step : *data) {
                    // Counted before it goes: the client may read part of it.
                    if (step.op == Op::Bytes) sent += step.bytes;
                    if (step.op == Op::Bytes && !sendAll(data_, step.bytes)) break;
                    if (step.op == Op::Pause) pause(step.ms);
                    if (step.op == Op::Close) return After::Closed;
                    if (step.op == Op::Silent) return After::Silent;
                }
            }
            if (!has(*data, Op::Hold)) closeData();
        }
        if (data == nullptr) return After::Closed;
        if (final == nullptr) return After::Closed;
        if (finalFirst) return After::Go;
        beginReply();
        return sendPiece(fd, *final, true);
    }

    // Reads one command line; false on end of connection, stop or silence.
    bool readCommand(int fd, std::string* command) {
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                show("client", line.compare(0, 5, "PASS ") == 0 ? "PASS ..." : line);
                pending_.erase(0, end + 1);
                const std::size_t blank = line.find_first_of(" \r");
                *command = line.substr(0, blank);
                return true;
            }
            if (!waitFor(fd, POLLIN, kServerWaitMs)) return false;
            char buffer[1024];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0 || pending_.size() > 8192) return false;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Where the next reply starts: the one sent so far must have been one
    // whole reply, or the client reads a later reply from earlier bytes.
    void beginReply() {
        inStep_ = inStep_ && wholeReply(replySent_);
        replySent_.clear();
        if (retrFirst_ != 0) retrRefused = retrRefused || retrFirst_ == '5' || !inStep_;
        retrFirst_ = 0;
    }

    void session(int fd) {
        pending_.clear();
        lineLength_ = 0;
        replySent_.clear();
        inStep_ = true;
        const Piece* greeting = nextPiece();
        if (greeting == nullptr) return;
        After after = sendPiece(fd, *greeting, true);
        std::size_t previous = 0;
        std::string command;
        while (after == After::Go && readCommand(fd, &command)) {
            static const char* const kCommands[] = {"USER", "PASS", "CWD", "TYPE", "PASV", "NLST",
                                                    "LIST", "RETR", "STOR", "SITE", "DELE", "QUIT"};
            std::size_t kind = 0;
            for (std::size_t i = 0; i < sizeof kCommands / sizeof *kCommands; ++i) {
                if (command == kCommands[i]) kind = i + 1;
            }
            noteShape(previous * 16 + kind);
            previous = kind;
            const Piece* piece = nextPiece();
            if (piece == nullptr) return;
            beginReply();
            // Judged once its reply has gone (at the next beginReply).
            if (command == "RETR") retrFirst_ = firstSent(*piece) != 0 ? firstSent(*piece) : '?';
            if (command == "PASV") {
                after = sendPasv(fd, *piece);
            } else {
                after = sendPiece(fd, *piece, true);
                const bool transfers = command == "RETR" || command == "NLST" ||
                                       command == "LIST" || command == "STOR";
                if (after == After::Go && transfers && firstByte(*piece) == '1') {
                    after = transfer(fd, command);
                }
            }
        }
        if (after == After::Silent) {
            // Say nothing until the client gives up.
            char buffer[1024];
            while (waitFor(fd, POLLIN, kServerWaitMs) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }

    std::vector<Piece> pieces_;
    std::size_t next_ = 0;
    int stopFd_;
    int data_ = -1;
    std::string pending_;
    std::size_t lineLength_ = 0;
    std::string replySent_;  // control bytes since the current reply began
    bool inStep_ = true;     // every reply so far was exactly one whole reply
    char retrFirst_ = 0;     // the RETR reply's first byte, until it is judged
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The lines of what was sent, split at LF, one CR before it dropped.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// A whole line is the name, letters' case aside.
bool listsName(const std::string& text, const std::string& name) {
    const std::vector<std::string> lines = linesOf(text);
    return std::any_of(lines.begin(), lines.end(),
                       [&name](const std::string& line) { return lower(line) == lower(name); });
}

// A line outside ASCII: the tool's letter case there is the locale's.
bool listsNonAscii(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

struct JobResult {
    JobOutcome outcome = JobOutcome::NotRun;
    bool ended = false;
    int found = 0;
    std::vector<std::string> seen;
    std::string content;
    std::vector<std::string> traces;
};

// Runs one job against the server; the job's thread is joined on return.
JobResult runJob(int choice, int stopFd) {
    static const int kKinds[] = {FtpJobThread::kSearchJob, FtpJobThread::kReadJob,
                                 FtpJobThread::kUploadJob, FtpJobThread::kUploadJob,
                                 FtpJobThread::kDeleteJob};
    JobResult result;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    {
        auto job = std::make_unique<FtpJobThread>();
        check(job->PrepareJob(kKinds[choice]) == wxTHREAD_NO_ERROR, "thread not created");
        job->setLimits(kFuzzLimits);
        job->host = "127.0.0.1";
        job->port = wxString::Format("%d", gControlPort);
        job->password = kPassword;
        job->listingPath = gListingPath;
        job->useSystemDir = choice == 0 || choice == 3 ? 1 : 0;
        job->remoteName = choice == 0   ? kSearchName
                          : choice == 1 ? "/etc/version"
                                        : "fw.bin";
        job->localPath = gUploadPath;
        if (choice == 0) job->alsoLookFor = {kOtherName};
        job->traceSink = [&result](const std::string& line) { result.traces.push_back(line); };
        job->onEnd = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
            ended.notify_one();
        };
        job->limitUntil(Clock::now() + std::chrono::seconds(3));
        check(startJob(*job) == 1, "job not started");
        {
            std::unique_lock<std::mutex> lock(mutex);
            result.ended = ended.wait_for(lock, std::chrono::seconds(8), [&] { return done; });
        }
        if (!result.ended) {
            job->abandon();
            std::unique_lock<std::mutex> lock(mutex);
            ended.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
        }
        const std::uint64_t one = 1;
        check(::write(stopFd, &one, sizeof one) == sizeof one, "stop not signalled");
        result.outcome = job->outcome();
        result.found = job->found;
        for (const wxString& name : job->seen()) result.seen.push_back(name.ToStdString());
        result.content = job->content;
    }  // joins the job's thread
    return result;
}

}  // namespace

// ftplib is not built with the sanitizers, so its copies are not checked;
// the one it makes of each reply or listing line goes through memccpy,
// given here an instrumented body. Its line reader stores a terminating
// zero right after what memccpy copied, so that byte is checked as well.
extern "C" void* memccpy(void* __restrict dest, const void* __restrict src, int c,
                         std::size_t n) noexcept {
    auto* out = static_cast<unsigned char*>(dest);
    const auto* in = static_cast<const unsigned char*>(src);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = in[i];
        if (in[i] == static_cast<unsigned char>(c)) {
            check(!__asan_address_is_poisoned(out + i + 1),
                  "the line reader's terminating zero falls outside its buffer");
            return out + i + 1;
        }
    }
    check(!__asan_address_is_poisoned(out + n),
          "the line reader's terminating zero falls outside its buffer");
    return nullptr;
}

// The transfer layer's connect (socket_limits.cpp) ends here: only the
// server's two ports on loopback may be reached.
extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
    if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        const int port = ntohs(in->sin_port);
        const bool allowed = in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                             (port == gControlPort || port == gDataPort);
        if (!allowed) {
            const unsigned char* a = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
            std::fprintf(stderr, "fuzz_ftp_client: connect to %u.%u.%u.%u:%d\n", a[0], a[1], a[2],
                         a[3], port);
            __sanitizer_print_stack_trace();
            check(false, "the client connected to an address the server never named");
        }
    } else {
        check(false, "the client connected to something other than IPv4");
    }
    return static_cast<int>(::syscall(SYS_connect, fd, addr, len));
}

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    std::minstd_rand random(seed);
    if (size < 2 || random() % 2 != 0) return LLVMFuzzerMutate(data, size, maxSize);
    std::vector<Piece> pieces = splitPieces(data + 1, size - 1);
    if (!mutatePieces(&pieces, random)) return LLVMFuzzerMutate(data, size, maxSize);
    std::string out(1, static_cast<char>(data[0]));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += static_cast<char>(kSeparator);
        appendPiece(pieces[i], &out);
    }
    if (out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static wxInitializer toolkit;
    check(toolkit.IsOk(), "toolkit not initialised");
    FtpInit();
    // A silent server costs one short limit; loopback answers in well under
    // it (each job carries them: kFuzzLimits).
    gControlListen = listenOnLoopback(&gControlPort);
    gDataListen = listenOnLoopback(&gDataPort);

    char cwd[4096];
    check(::getcwd(cwd, sizeof cwd) != nullptr, "no working directory");
    gWorkDir = cwd;
    gUploadPath = gWorkDir + "/upload.bin";
    gListingPath = gWorkDir + "/listing.txt";
    std::FILE* upload = std::fopen(gUploadPath.c_str(), "wb");
    check(upload != nullptr, "upload file not written");
    for (int i = 0; i < 3000; ++i) std::fputc("firmware\n"[i % 9], upload);
    std::fclose(upload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int choice = data[0] % 5;
    const int fdsBefore = countEntries("/proc/self/fd");
    const int threadsBefore = countEntries("/proc/self/task");

    const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    check(stopFd >= 0, "no eventfd");
    const Clock::time_point started = Clock::now();
    Server server(splitPieces(data + 1, size - 1), stopFd);
    std::thread serverThread([&server] { server.run(); });
    const JobResult result = runJob(choice, stopFd);
    serverThread.join();
    ::close(stopFd);

    if (gVerbose) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        std::fprintf(stderr, "  job %d: %s, found %d, %zu bytes read, %lld ms\n", choice,
                     describe(result.outcome), result.found, result.content.size(),
                     static_cast<long long>(ms.count()));
    }
    noteShape(1024 + static_cast<std::size_t>(choice) * 16 +
              static_cast<std::size_t>(result.outcome));
    check(result.ended, "the job outlived its deadline");
    check(result.outcome != JobOutcome::NotRun, "the job did not run");
    check(::access(gListingPath.c_str(), F_OK) != 0, "the listing file was left behind");
    const std::string factory = quelvard::factoryPassword();
    for (const std::string& line : result.traces) {
        check(line.find(kPassword) == std::string::npos &&
                  line.find(factory) == std::string::npos,
              "a password reached a trace line");
    }
    if (choice == 1) {
        check(result.content.size() <= FtpJobThread::kReadLimit, "read past its limit");
        check(server.retrData.compare(0, result.content.size(), result.content) == 0,
              "read content differs from what the server sent");
    }
    if (choice == 1 && result.outcome == JobOutcome::NotFound) {
        check(server.retrRefused, "a read is \"not found\" though its RETR was not refused");
    }
    if (choice == 0) {
        for (const std::string& name : result.seen) {
            check(listsName(server.listData, name) || listsNonAscii(server.listData),
                  "found a name nobody listed");
        }
        check(result.found == (result.seen.empty() ? 0 : 1), "found and seen() disagree");
        if (result.outcome == JobOutcome::NotFound) {
            check(!listsName(server.listData, kSearchName) &&
                      !listsName(server.listData, kOtherName),
                  "a listing that named it passed for one that did not");
        }
    }
    check(countEntries("/proc/self/fd") == fdsBefore, "a file descriptor was left open");
    // A joined thread may stay listed for a moment while the kernel reaps it.
    const Clock::time_point reaped = Clock::now() + std::chrono::seconds(2);
    while (countEntries("/proc/self/task") != threadsBefore && Clock::now() < reaped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    check(countEntries("/proc/self/task") == threadsBefore, "a thread was left running");
    return 0;
}
