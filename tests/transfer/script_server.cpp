/*
 * Plays scripted FTP conversations on a background thread started by the constructor and joined by
 * the destructor. serve() takes connections one after another and hands each to session(), which
 * splits the input into command lines, picks a reply and sends it through deliver(); an NLST or
 * RETR answered with a 1xx goes on to transfer() for the data connection. deliver() holds back the
 * next piece until clientHasRead() finds the client's own socket through /proc/self/fd and sees it
 * drained. Test threads share the command log under a mutex and the session count as an atomic,
 * while the byte counts stay with the server thread.
 */
#include "tests/transfer/script_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace testsupport {

// The first digit steers session(): a '2' for PASV has the text replaced by a real address, and a
// '1' for NLST or RETR opens the data transfer.
const std::map<std::string, std::string> kDefaultReplies = {
    {"USER", "331 Password required\r\n"}, {"PASS", "230 Logged in\r\n"},
    {"CWD", "250 Directory changed\r\n"},   {"TYPE", "200 Type set\r\n"},
    {"PASV", "227 (made by the server)\r\n"}, {"NLST", "150 Here it comes\r\n"},
    {"RETR", "150 Here it comes\r\n"},      {"DELE", "250 Deleted\r\n"},
};

namespace {

using Clock = std::chrono::steady_clock;

// Every wait of the server ends by then at the latest: a client that has
// gone quiet has failed its test long before.
constexpr int kWaitMs = 5000;

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back. Failure
// aborts the process, so callers get a listening descriptor or nothing.
int listenOnLoopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("script server: listen");
        std::abort();
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// 1 when fd is readable (or has hung up), 0 on stop or after kWaitMs.
bool waitReadable(int fd, int stop) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, kWaitMs);
        if (r < 0 && errno == EINTR) continue;
        // A stop wins even when fd is readable too. A hang-up also counts as readable, and the
        // caller's recv then returns 0 or an error.
        return r > 0 && fds[1].revents == 0;
    }
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The two ends of a connection, as seen from the server's socket.
struct Ends {
    sockaddr_in server{};
    sockaddr_in client{};
};

// Fails for anything that is not a connected socket, which lets clientEnd() try it on whatever
// descriptor it meets.
bool endsOf(int fd, Ends* ends) {
    socklen_t a = sizeof ends->server;
    socklen_t b = sizeof ends->client;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ends->server), &a) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends->client), &b) == 0;
}

// Whether descriptor n of this process is the client's end of `ends`.
bool isClientEnd(int n, const Ends& ends) {
    Ends seen;
    // The two ends see the connection mirrored: the client's local address is the server's peer,
    // and the other way round.
    return endsOf(n, &seen) && sameAddress(seen.server, ends.client) &&
           sameAddress(seen.client, ends.server);
}

// The client's descriptor of the connection the server holds as fd, or -1.
int clientEnd(const Ends& ends, int serverFd) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        // The entries "." and ".." turn into 0, which does no harm: descriptor 0 must still pass
        // the address check.
        const int n = std::atoi(entry->d_name);
        if (n != serverFd && n != ::dirfd(dir) && isClientEnd(n, ends)) {
            found = n;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Waits until the client's end has received `sent` bytes and its program
// has read them all. False when the client's end went away (or after
// kWaitMs): nothing more needs sending.
bool clientHasRead(int serverFd, std::uint64_t sent, int stop) {
    Ends ends;
    if (!endsOf(serverFd, &ends)) return false;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kWaitMs);
    int client = -1;
    while (Clock::now() < end) {
        pollfd p{stop, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return false;
        // Checked again on each round, because the client may have closed the descriptor and its
        // number may now belong to something else.
        if (client < 0 || !isClientEnd(client, ends)) client = clientEnd(ends, serverFd);
        if (client < 0) return false;  // closed by the client
        tcp_info info{};
        socklen_t len = sizeof info;
        int queued = 0;
        // The order matters: the byte count is checked before the queue. An empty queue seen first
        // could merely mean that the bytes had not arrived yet. The length check makes sure the
        // kernel filled in tcpi_bytes_received at all.
        if (::getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
            info.tcpi_bytes_received >= sent && ::ioctl(client, FIONREAD, &queued) == 0 &&
            queued == 0) {
            return true;
        }
        ::usleep(50);
    }
    return false;
}

}  // namespace

std::vector<Delivery> everySplit(const std::string& bytes) {
    std::vector<Delivery> out;
    // "abc" gives cuts 1 and 2; a string of fewer than two bytes gives none.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) out.push_back(Delivery{bytes, {cut}});
    return out;
}

ScriptServer::ScriptServer(Script script) : ScriptServer(std::vector<Script>{std::move(script)}) {}

// Members are initialised in the order of their declaration, and thread_ is declared last, so
// serve() starts with the other members ready.
ScriptServer::ScriptServer(std::vector<Script> scripts)
    : scripts_(std::move(scripts)),
      listener_(listenOnLoopback(&port_)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this] { serve(); }) {}

ScriptServer::~ScriptServer() {
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and ends each later poll on it as well.
    if (::write(stop_, &one, sizeof one) != sizeof one) std::abort();
    // The join comes before the closes, as the thread still polls both descriptors until it ends.
    thread_.join();
    ::close(listener_);
    ::close(stop_);
}

std::vector<std::string> ScriptServer::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void ScriptServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const int control = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (control < 0) continue;
        const std::size_t index = static_cast<std::size_t>(sessions_++);
        // The kernel reuses descriptor numbers, so a count left by an earlier connection must be
        // cleared here.
        sent_[control] = 0;
        const int on = 1;
        ::setsockopt(control, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // With two scripts the third connection has index 2 and plays min(2, 1) = 1, the last one.
        session(control, scripts_[std::min(index, scripts_.size() - 1)]);
        ::close(control);
    }
}

bool ScriptServer::deliver(int fd, const Delivery& delivery) {
    // The client's count of received bytes runs from the connection's start.
    std::uint64_t& sent = sent_[fd];
    // Makes the wait below count from the connection's start: after an 11-byte greeting, a reply
    // cut at 5 waits for 16 bytes received.
    const std::uint64_t before = sent;
    std::size_t from = 0;
    std::vector<std::size_t> ends = delivery.cuts;
    // The end of the text acts as a last cut: 11 bytes with cut 4 become the pieces 0-3 and 4-10.
    ends.push_back(delivery.bytes.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const std::size_t to = std::min(ends[i], delivery.bytes.size());
        while (from < to) {
            // send may take less than asked, hence the loop. MSG_NOSIGNAL turns a client that has
            // gone into an error return instead of a SIGPIPE that would kill the test process.
            const ssize_t n = ::send(fd, delivery.bytes.data() + from, to - from, MSG_NOSIGNAL);
            if (n <= 0) return false;
            from += static_cast<std::size_t>(n);
            sent += static_cast<std::uint64_t>(n);
        }
        if (i + 1 == ends.size()) break;
        if (!clientHasRead(fd, before + from, stop_)) return false;
        if (delivery.pauseMs > 0) ::usleep(static_cast<useconds_t>(delivery.pauseMs) * 1000);
    }
    return true;
}

bool ScriptServer::transfer(int control, int passive, const Script& script) {
    if (passive < 0 || !waitReadable(passive, stop_)) return false;
    const int data = ::accept4(passive, nullptr, nullptr, SOCK_CLOEXEC);
    if (data < 0) return false;
    sent_[data] = 0;
    const int on = 1;
    ::setsockopt(data, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const bool sent = deliver(data, script.data);
    if (script.resetData) {
        // Linger on with a zero timeout makes close send a reset instead of the normal end of
        // stream.
        const linger reset{1, 0};
        ::setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(data);
    // The final reply goes out after the data connection is closed, and not at all if the data
    // could not be delivered in full.
    return sent && deliver(control, script.finalReply);
}

void ScriptServer::session(int control, const Script& script) {
    if (!deliver(control, script.greeting)) return;
    int passive = -1;
    std::string pending;
    for (;;) {
        // One recv may bring several commands or part of one, so complete lines are taken from
        // pending before more is read.
        const std::size_t end = pending.find('\n');
        if (end == std::string::npos) {
            if (pending.size() > 4096 || !waitReadable(control, stop_)) break;
            char buffer[1024];
            const ssize_t n = ::recv(control, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string verb = line.substr(0, line.find(' '));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(verb == "PASS" ? "PASS ****" : line);
        }
        Delivery reply;
        if (const auto it = script.replies.find(verb); it != script.replies.end()) {
            // The scripted reply is copied, since the PASV branch below may rewrite it.
            reply = it->second;
        } else if (const auto def = kDefaultReplies.find(verb); def != kDefaultReplies.end()) {
            reply.bytes = def->second;
        } else {
            reply.bytes = "502 Not here\r\n";
        }
        if (verb == "PASV" && !reply.bytes.empty() && reply.bytes[0] == '2') {
            if (passive >= 0) ::close(passive);
            int port = 0;
            // Listens before the reply is sent, so the client can connect as soon as it reads the
            // port.
            passive = listenOnLoopback(&port);
            char text[96];
            // The port travels as two bytes: 50000 is sent as 195,80, since 195 * 256 + 80 =
            // 50000.
            std::snprintf(text, sizeof text, "227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n",
                          port / 256, port % 256);
            const std::size_t firstEnd = reply.bytes.find('\n');
            reply.bytes = text + (firstEnd == std::string::npos ? "" : reply.bytes.substr(firstEnd + 1));
            // The scripted offsets belonged to the old first line and no longer fit the new text.
            reply.cuts.clear();
        }
        if (!deliver(control, reply)) break;
        const bool transfers = verb == "NLST" || verb == "RETR";
        // A refusal such as "550 ..." opens no data connection and the session goes on. A transfer
        // without an earlier PASV has passive at -1, fails and ends the session.
        if (transfers && !reply.bytes.empty() && reply.bytes[0] == '1' &&
            !transfer(control, passive, script)) {
            break;
        }
    }
    if (passive >= 0) ::close(passive);
}

}  // namespace testsupport
