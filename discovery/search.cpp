#include "discovery/search.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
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
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text/device_text.h"

namespace discovery {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBufferSize = 2048;
constexpr std::size_t kAddressTextSize = 46;
// Socket receive buffer asked for: hundreds of devices answer within a few
// milliseconds, faster than the replies are traced. The system caps it
// (net.core.rmem_max).
constexpr int kSocketReceiveBuffer = 2 * 1024 * 1024;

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

// One IPv4 address of a card that is up and not loopback.
struct Card {
    std::string name;
    in_addr address;
    in_addr broadcast;  // INADDR_ANY: the probe cannot go out on it
};

// The broadcast address of one IPv4 address: the one set on it, else its
// subnet's (address | ~netmask), since `ip addr add A/24 dev eth0` sets
// none. Where none is set, getifaddrs gives 0.0.0.0 or the address itself.
// INADDR_ANY when the card cannot broadcast, or for a /31 or /32 address
// without one: such a subnet has no broadcast address.
in_addr broadcastOf(const ifaddrs& a) {
    in_addr none{};
    none.s_addr = htonl(INADDR_ANY);
    if (!(a.ifa_flags & IFF_BROADCAST)) return none;
    const in_addr own = reinterpret_cast<const sockaddr_in*>(a.ifa_addr)->sin_addr;
    if (a.ifa_broadaddr != nullptr && a.ifa_broadaddr->sa_family == AF_INET) {
        const in_addr set = reinterpret_cast<const sockaddr_in*>(a.ifa_broadaddr)->sin_addr;
        if (set.s_addr != htonl(INADDR_ANY) && set.s_addr != own.s_addr) return set;
    }
    if (a.ifa_netmask == nullptr || a.ifa_netmask->sa_family != AF_INET) return none;
    const std::uint32_t address = ntohl(own.s_addr);
    const std::uint32_t mask =
        ntohl(reinterpret_cast<const sockaddr_in*>(a.ifa_netmask)->sin_addr.s_addr);
    if (~mask <= 1u) return none;  // /31 or /32
    in_addr subnet{};
    subnet.s_addr = htonl(address | ~mask);
    return subnet;
}

// Every IPv4 address of a card that is up and not loopback, in the
// system's order. A card with several addresses appears once per address
// (each subnet has its own broadcast address).
std::vector<Card> ipv4Cards() {
    std::vector<Card> cards;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return cards;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> all(raw, &freeifaddrs);
    for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        const unsigned flags = a->ifa_flags;
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK)) continue;
        cards.push_back(Card{a->ifa_name,
                             reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr,
                             broadcastOf(*a)});
    }
    return cards;
}

std::string addressText(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Asks the routing table, without sending anything, whether a datagram to
// `destination` can leave, and from which local address. Returns 1 with
// `source` set, or 0 with errno set (ENETUNREACH: no route covers it).
int routeSource(const sockaddr_in& destination, in_addr& source) {
    Socket probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid() || !enable(probe.get(), SO_BROADCAST)) return 0;
    if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&destination),
                sizeof destination) != 0) {
        return 0;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    source = local.sin_addr;
    return 1;
}

// Sends the probe to `to`; a failure is reported on standard error in
// perror's form, naming the destination ("sendto 10.1.2.255 (eth1): ...").
// Returns 1 when the datagram left; otherwise 0 with errno kept.
int sendProbe(int fd, const char* probe, const sockaddr_in& to, const std::string& card) {
    if (sendto(fd, probe, std::strlen(probe), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) >= 0) {
        return 1;
    }
    const int error = errno;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
    fprintf(stderr, "sendto %s%s%s%s: %s\n", text, card.empty() ? "" : " (", card.c_str(),
            card.empty() ? "" : ")", std::strerror(error));
    errno = error;
    return 0;
}

// Sends the probe on every card that can broadcast (those `wanted` names
// when it names any), to the card's broadcast address, and to
// 255.255.255.255 where a route allows it; all from `fd`, so every probe
// leaves from the local port. The card that the limited broadcast leaves
// through gets that one probe only: it reaches every device on that wire,
// also those outside the card's subnets, and each device there answers
// once. No route for 255.255.255.255 (a PC without a gateway) is normal
// and not reported. Each probe is noted in `report`. Returns the number of
// probes that left; when none did, errno holds the last failure.
int sendProbes(int fd, const char* probe, const sockaddr_in& limited,
               const std::vector<std::string>& wanted, ProbeReport& report) {
    const std::vector<Card> cards = ipv4Cards();
    const auto isWanted = [&wanted](const std::string& name) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    int sent = 0;
    int lastError = ENETUNREACH;
    std::string coveredCard;
    in_addr source{};
    if (routeSource(limited, source)) {
        std::string routeCard;
        for (const Card& card : cards) {
            if (card.address.s_addr == source.s_addr) routeCard = card.name;
        }
        // A limited search sends it only where the route leaves through a
        // card it names.
        if (isWanted(routeCard)) {
            const ProbeTarget target{routeCard, addressText(limited.sin_addr)};
            if (sendProbe(fd, probe, limited, "")) {
                ++sent;
                coveredCard = routeCard;
                report.sent.push_back(target);
            } else {
                lastError = errno;
                report.failed.push_back(target);
            }
        }
    } else {
        lastError = errno;
    }

    std::vector<in_addr_t> done = {limited.sin_addr.s_addr};
    for (const Card& card : cards) {
        if (card.broadcast.s_addr == htonl(INADDR_ANY) || !isWanted(card.name)) continue;
        if (card.name == coveredCard) continue;
        if (std::find(done.begin(), done.end(), card.broadcast.s_addr) != done.end()) continue;
        done.push_back(card.broadcast.s_addr);
        sockaddr_in to = limited;
        to.sin_addr = card.broadcast;
        const ProbeTarget target{card.name, addressText(card.broadcast)};
        if (sendProbe(fd, probe, to, card.name)) {
            ++sent;
            report.sent.push_back(target);
        } else {
            lastError = errno;
            report.failed.push_back(target);
        }
    }
    errno = lastError;
    return sent;
}

// Index of the card a received datagram came in on (0 when unknown).
int arrivalCard(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi_ifindex;
        }
    }
    return 0;
}

// Names of cards by index, each looked up once: replies come in bursts on a
// few cards, and the lookup costs system calls.
class CardNames {
public:
    // Name of the card with index `index` ("" when unknown).
    std::string operator()(int index) {
        for (const auto& known : names_) {
            if (known.first == index) return known.second;
        }
        char name[IF_NAMESIZE] = "";
        if (index <= 0 || if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
            name[0] = '\0';
        }
        names_.emplace_back(index, name);
        return names_.back().second;
    }

private:
    std::vector<std::pair<int, std::string>> names_;
};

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

int searchDevices(int kind, DeviceList& head) { return searchDevices(kind, head, {}, nullptr); }

int searchDevices(int kind, DeviceList& head, const SearchScope& scope, ProbeReport* report) {
    const bool find = kind == kFindSearch;
    const char* const probe = find ? "FIND" : "hello_quelvardo";
    const std::uint16_t localPort = find ? 5001 : 7001;
    const std::uint16_t destinationPort = find ? 1460 : 7000;
    const ListeningLimits limits = listeningLimits();
    if (report != nullptr) *report = ProbeReport{};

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
    // The card each reply came in on; without it records just lack the name.
    const int on = 1;
    setsockopt(sock.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Best effort: a smaller buffer only holds fewer replies at once.
    setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer,
               sizeof kSocketReceiveBuffer);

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
    ProbeReport probes;
    probes.tried = true;
    const int sent = sendProbes(sock.get(), probe, destination, scope.cards, probes);
    const int sendError = errno;
    if (report != nullptr) *report = probes;
    if (sent == 0) {
        errno = sendError;
        perror("sendto");
        return 0;
    }
    if (scope.probed) scope.probed(probes);

    DeviceList list;
    DeviceRecord* tail = nullptr;
    CardNames cardName;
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
        iovec data{buffer, kReceiveBufferSize};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_TRUNC makes the result the datagram's real length, so that an
        // oversized one is recognised (and dropped) instead of read in part.
        const ssize_t received = recvmsg(sock.get(), &message, MSG_TRUNC);
        if (received < 0 || static_cast<std::size_t>(received) > kReceiveBufferSize) {
            fflush(stdout);
            continue;
        }
        buffer[received] = '\0';
        // The text as the reader takes it (up to a zero byte), escaped:
        // the device's bytes never reach the terminal as they are.
        printf("received message: \"%s\"\n", text::escaped(buffer).c_str());

        char address[kAddressTextSize] = "";
        if (inet_ntop(AF_INET, &sender.sin_addr, address, sizeof address) == nullptr) {
            address[0] = '\0';
        }
        if (parseReply(list, address, buffer, static_cast<std::size_t>(received), kind) == 1) {
            tail = tail != nullptr ? tail->next.get() : list.get();
            tail->interfaceName = cardName(arrivalCard(message));
        }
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
