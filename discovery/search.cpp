#include "discovery/search.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBufferSize = 2048;
constexpr std::size_t kAddressTextSize = 46;

std::atomic<int> waitLimitMs{ListeningLimits{}.waitMs};
std::atomic<int> overallLimitMs{ListeningLimits{}.overallMs};

// Owns a socket descriptor; closes it on every way out of the search.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

int enable(int fd, int option) {
    const int on = 1;
    return setsockopt(fd, SOL_SOCKET, option, &on, sizeof on) == 0 ? 1 : 0;
}

// Waits until `fd` is readable, for at most `timeoutMs` counted from now.
// Returns poll's result: the number of ready sockets, 0 on time-out, -1 on
// failure. A signal that interrupts the wait does not end it early.
int waitReadable(int fd, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// Milliseconds from now until `deadline`, rounded up; 0 when it has passed.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

ListeningLimits listeningLimits() { return ListeningLimits{waitLimitMs.load(), overallLimitMs.load()}; }

void setListeningLimits(const ListeningLimits& limits) {
    waitLimitMs = limits.waitMs;
    overallLimitMs = limits.overallMs;
}

int searchDevices(int kind, DeviceList& head) {
    const bool find = kind == kFindSearch;
    const char* const probe = find ? "FIND" : "hello_quelvardo";
    const std::uint16_t localPort = find ? 5001 : 7001;
    const std::uint16_t destinationPort = find ? 1460 : 7000;
    const ListeningLimits limits = listeningLimits();

    Socket sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        perror("socket");
        return 0;
    }
    if (!enable(sock.get(), SO_BROADCAST)) {
        perror("setsockopt");
        return 0;
    }
    if (!enable(sock.get(), SO_REUSEADDR)) {
        perror("setsockopt");
        return 0;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(localPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        perror("bind failed");
        return -1;
    }

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(destinationPort);
    if (inet_pton(AF_INET, "255.255.255.255", &destination.sin_addr) != 1) {
        fprintf(stderr, "inet_pton() failed\n");
        return 0;
    }
    if (sendto(sock.get(), probe, std::strlen(probe), 0,
               reinterpret_cast<const sockaddr*>(&destination), sizeof destination) < 0) {
        perror("sendto");
        return 0;
    }

    DeviceList list;
    const auto listeningEnd = Clock::now() + std::chrono::milliseconds(limits.overallMs);
    char buffer[kReceiveBufferSize + 1];
    for (;;) {
        const int timeoutMs = std::min(limits.waitMs, millisecondsUntil(listeningEnd));
        if (timeoutMs <= 0) break;
        const int ready = waitReadable(sock.get(), timeoutMs);
        if (ready <= 0) break;
        printf("select:%d\n", ready);

        std::memset(buffer, 0, sizeof buffer);
        sockaddr_in sender{};
        socklen_t senderSize = sizeof sender;
        // MSG_TRUNC makes the result the datagram's real length, so that an
        // oversized one is recognised (and dropped) instead of read in part.
        const ssize_t received =
            recvfrom(sock.get(), buffer, kReceiveBufferSize, MSG_TRUNC,
                     reinterpret_cast<sockaddr*>(&sender), &senderSize);
        if (received < 0 || static_cast<std::size_t>(received) > kReceiveBufferSize) {
            fflush(stdout);
            continue;
        }
        buffer[received] = '\0';
        printf("received message: \"%s\"\n", buffer);

        char address[kAddressTextSize] = "";
        if (inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address) == nullptr) {
            address[0] = '\0';
        }
        parseReply(list, address, buffer, static_cast<std::size_t>(received), kind);
        printf("listener: got packet from %s\n", address);
        fflush(stdout);
    }

    sock.reset();

    if (!list) printf("ip.list null");
    fflush(stdout);
    head = std::move(list);
    return 1;
}

}  // namespace discovery
