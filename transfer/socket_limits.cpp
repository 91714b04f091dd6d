// Registry of the library's sockets and the --wrap replacements of socket,
// connect, accept, read, write and close. See socket_limits.h for the rules.
//
// The replacements are transparent for every descriptor that is not in the
// registry, so code linked with the same --wrap options that has nothing to
// do with FTP (test helpers, other parts of the tool) behaves as before.
#include "transfer/socket_limits.h"

#include <ftplib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <string>
#include <utility>

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_close(int fd);
int __real_accept(int fd, struct sockaddr* addr, socklen_t* len);

int __wrap_socket(int domain, int type, int protocol);
int __wrap_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t __wrap_read(int fd, void* buf, size_t count);
ssize_t __wrap_write(int fd, const void* buf, size_t count);
int __wrap_close(int fd);
int __wrap_accept(int fd, struct sockaddr* addr, socklen_t* len);
}

namespace transfer {

struct OwnerState {
    OwnerState() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~OwnerState() {
        if (wakeFd >= 0) __real_close(wakeFd);
    }
    OwnerState(const OwnerState&) = delete;
    OwnerState& operator=(const OwnerState&) = delete;

    std::atomic<bool> abandoned{false};
    // The owner's limits: set before any of its sockets exists.
    FtpLimits limits = kDeviceLimits;
    // steady_clock ticks of setDeadline(); 0: none.
    std::atomic<std::int64_t> deadline{0};
    // Becomes readable on abandon(); every wait of the owner polls it.
    const int wakeFd;
};

struct ScopeAccess {
    static const std::shared_ptr<OwnerState>& owner(const SocketScope& scope) {
        return scope.owner_;
    }
};

namespace {

using Clock = std::chrono::steady_clock;

// Without an eventfd a wait falls back to looking at the flag this often.
constexpr int kFallbackSliceMs = 50;

enum class Role { Control, Data };

// What a control connection carries between calls: the end of the reply
// now awaited, and the peer its data connections must go to.
struct ControlState {
    explicit ControlState(int replyLimitMs) : replyMs(replyLimitMs) {}
    const int replyMs;  // the owner's replyMs
    // steady_clock ticks; a reply must be complete by then.
    std::atomic<std::int64_t> replyDeadline{0};
    sockaddr_storage peer{};
    std::atomic<bool> connected{false};
    // The next byte written starts a command line (its verb is noted).
    std::atomic<bool> atCommandStart{true};
};

struct Entry {
    Role role = Role::Data;
    std::shared_ptr<OwnerState> owner;
    std::shared_ptr<ControlState> control;  // control connections only
    int lineMax = 0;  // 0: bytes, not lines (data connections)
};

// Keeps an object alive until the process ends: the wrappers can run while
// static objects are being destroyed.
template <class T>
class NoDestructor {
public:
    NoDestructor() { new (storage_) T(); }
    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

class Registry {
public:
    void add(int fd, Entry entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_[fd] = std::move(entry);
        size_.store(fds_.size(), std::memory_order_release);
    }

    bool find(int fd, Entry* out) {
        if (size_.load(std::memory_order_acquire) == 0) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = fds_.find(fd);
        if (it == fds_.end()) return false;
        *out = it->second;
        return true;
    }

    // Forgets fd and closes it under the lock, so that abandon() never sees
    // a number that the system has already handed out again.
    int close(int fd) {
        if (size_.load(std::memory_order_acquire) == 0) return __real_close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.erase(fd);
        lineLengths_.erase(fd);
        size_.store(fds_.size(), std::memory_order_release);
        return __real_close(fd);
    }

    void shutdownOwned(const OwnerState* owner) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [fd, entry] : fds_) {
            if (entry.owner.get() == owner) ::shutdown(fd, SHUT_RDWR);
        }
    }

    // Follows the length of the line being received on fd; false once a
    // line has been longer than lineMax (and from then on).
    bool takeLines(int fd, const char* bytes, std::size_t n, int lineMax) {
        std::lock_guard<std::mutex> lock(mutex_);
        int& length = lineLengths_[fd];
        for (std::size_t i = 0; i < n && length <= lineMax; ++i) {
            length = bytes[i] == '\n' ? 0 : length + 1;
        }
        return length <= lineMax;
    }

    int countOwned(const OwnerState* owner) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(std::count_if(fds_.begin(), fds_.end(), [owner](const auto& item) {
            return item.second.owner.get() == owner;
        }));
    }

private:
    std::mutex mutex_;
    std::unordered_map<int, Entry> fds_;
    std::unordered_map<int, int> lineLengths_;
    std::atomic<std::size_t> size_{0};
};

Registry& registry() {
    static NoDestructor<Registry> instance;
    return instance.get();
}

// A socket's limits: its owner's, or the product's for one made without an owner.
const FtpLimits& limitsOf(const Entry& entry) {
    return entry.owner ? entry.owner->limits : kDeviceLimits;
}

thread_local SocketScope* tlScope = nullptr;
thread_local ConnectionRole::Kind tlRole = ConnectionRole::kNone;
// The control connection this thread made last: its data connections go to
// its peer, and its final reply is counted from the end of their data.
thread_local std::weak_ptr<ControlState> tlControl;
// steady_clock ticks of the innermost TransferStep's end; 0: none.
thread_local std::int64_t tlStepEnd = 0;

// Connections the wrappers have seen; socketLimitsInForce() looks for its own.
std::atomic<long> gWrappedConnects{0};
// See lastCommandVerb(), receivedSinceCommand() and lastReadError(). Plain
// arrays: the wrappers may run while the thread's objects are destroyed.
thread_local char tlLastVerb[8] = "";
thread_local char tlSinceCommand[kSinceCommandMax];
thread_local std::size_t tlSinceCommandSize = 0;
thread_local int tlLastReadError = 0;

// Notes the verb of a command line that starts with bytes[0..n).
void noteVerb(const char* bytes, std::size_t n) {
    std::size_t length = 0;
    while (length < n && length + 1 < sizeof tlLastVerb && bytes[length] != ' ' &&
           bytes[length] != '\r' && bytes[length] != '\n') {
        tlLastVerb[length] = bytes[length];
        ++length;
    }
    tlLastVerb[length] = '\0';
    tlSinceCommandSize = 0;
}

bool isAbandoned(const Entry& entry) {
    return entry.owner && entry.owner->abandoned.load();
}

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Waits until fd reports one of events (or an error/hang-up, which the next
// system call reports). Returns 1 when ready; 0 with errno ETIMEDOUT when
// the deadline passed, ECANCELED when the owner was abandoned.
// A moment a wait may not pass, and which limit set it.
struct Bound {
    Clock::time_point at;
    LimitReached limit;
};

thread_local LimitReached tlLimitReached = LimitReached::None;
thread_local Reach tlReach = Reach::NoConnection;

int waitReady(int fd, short events, const Entry& entry, Bound bound) {
    const Clock::time_point deadline = bound.at;
    const int wakeFd = entry.owner ? entry.owner->wakeFd : -1;
    for (;;) {
        if (isAbandoned(entry)) {
            errno = ECANCELED;
            return 0;
        }
        const int left = millisecondsLeft(deadline);
        if (left == 0) {
            tlLimitReached = bound.limit;
            errno = ETIMEDOUT;
            return 0;
        }
        pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        const bool fallback = entry.owner && wakeFd < 0;
        const int r = ::poll(fds, 2, fallback ? std::min(left, kFallbackSliceMs) : left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (fds[0].revents != 0) return 1;
    }
}

Clock::time_point fromTicks(std::int64_t ticks) {
    return Clock::time_point(Clock::duration(ticks));
}

std::int64_t toTicks(Clock::time_point at) {
    // Never 0, which means "none": a moment at the clock's epoch has passed anyway.
    return std::max<std::int64_t>(at.time_since_epoch().count(), 1);
}

// limit, or the owner's deadline or the thread's transfer step when either
// comes first.
Bound capped(const Entry& entry, Bound bound) {
    const std::int64_t owner = entry.owner ? entry.owner->deadline.load() : 0;
    if (owner != 0 && fromTicks(owner) < bound.at) bound = {fromTicks(owner), LimitReached::Deadline};
    if (tlStepEnd != 0 && fromTicks(tlStepEnd) < bound.at) {
        bound = {fromTicks(tlStepEnd), LimitReached::Transfer};
    }
    return bound;
}

Bound capped(const Entry& entry, int ms, LimitReached limit) {
    return capped(entry, Bound{Clock::now() + std::chrono::milliseconds(ms), limit});
}

// The reply now awaited on a control connection must be complete within
// replyMs from this moment.
void restartReplyClock(ControlState& control) {
    control.replyDeadline.store(toTicks(Clock::now() + std::chrono::milliseconds(control.replyMs)));
}

// A control connection waits until its reply's deadline, a data connection
// for dataIdleMs from now.
Bound deadlineFor(const Entry& entry) {
    if (entry.role == Role::Control && entry.control) {
        const std::int64_t reply = entry.control->replyDeadline.load();
        if (reply != 0) return capped(entry, Bound{fromTicks(reply), LimitReached::Reply});
        return capped(entry, limitsOf(entry).replyMs, LimitReached::Reply);
    }
    return capped(entry, limitsOf(entry).dataIdleMs, LimitReached::DataIdle);
}

// addr with its address replaced by that of peer (same family), its port
// kept. 0 when the two cannot be joined.
int towardsPeer(const sockaddr* addr, socklen_t len, const sockaddr_storage& peer,
                sockaddr_storage* out, socklen_t* outLen) {
    if (addr == nullptr || len > sizeof(sockaddr_storage)) return 0;
    if (addr->sa_family != peer.ss_family) return 0;
    std::memcpy(out, addr, len);
    *outLen = len;
    if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        reinterpret_cast<sockaddr_in*>(out)->sin_addr =
            reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
        return 1;
    }
    if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        auto* six = reinterpret_cast<sockaddr_in6*>(out);
        const auto* from = reinterpret_cast<const sockaddr_in6*>(&peer);
        six->sin6_addr = from->sin6_addr;
        six->sin6_scope_id = from->sin6_scope_id;
        return 1;
    }
    return 0;
}

}  // namespace

Reach lastControlReach() { return tlReach; }

LimitReached limitReached() {
    return tlLimitReached;
}

void clearLimitReached() {
    tlLimitReached = LimitReached::None;
}

void noteLimitReached(LimitReached limit) {
    tlLimitReached = limit;
}

std::string describe(LimitReached limit, const FtpLimits& limits) {
    const auto seconds = [](int ms) {
        return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    };
    switch (limit) {
        case LimitReached::None: return "";
        case LimitReached::Connect: return "no connection within " + seconds(limits.connectMs);
        case LimitReached::Reply: return "no whole reply within " + seconds(limits.replyMs);
        case LimitReached::DataIdle:
            return "data connection idle for " + seconds(limits.dataIdleMs);
        case LimitReached::Transfer: return "transfer not done within its whole-time limit";
        case LimitReached::Deadline: return "out of time for the step";
        case LimitReached::LineLength: return "reply or listing line too long";
        case LimitReached::ListingSize: return "listing longer than its cap";
    }
    return "";
}

FtpLimits ftpLimits() {
    if (tlScope == nullptr) return kDeviceLimits;
    const std::shared_ptr<OwnerState>& owner = ScopeAccess::owner(*tlScope);
    return owner ? owner->limits : kDeviceLimits;
}

void SocketOwner::setLimits(const FtpLimits& limits) {
    state_->limits = limits;
}

const FtpLimits& SocketOwner::limits() const {
    return state_->limits;
}

SocketOwner::SocketOwner() : state_(std::make_shared<OwnerState>()) {}

SocketOwner::~SocketOwner() = default;

void SocketOwner::abandon() {
    state_->abandoned.store(true);
    if (state_->wakeFd >= 0) {
        const std::uint64_t one = 1;
        const ssize_t written = __real_write(state_->wakeFd, &one, sizeof one);
        static_cast<void>(written);  // the flag alone still stops every wait
    }
    registry().shutdownOwned(state_.get());
}

bool SocketOwner::abandoned() const {
    return state_->abandoned.load();
}

int SocketOwner::pause(int ms) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (abandoned()) return 0;
        const int left = millisecondsLeft(deadline);
        if (left == 0) return 1;
        pollfd wake{state_->wakeFd, POLLIN, 0};
        const int slice = state_->wakeFd >= 0 ? left : std::min(left, kFallbackSliceMs);
        if (::poll(&wake, 1, slice) < 0 && errno != EINTR) return abandoned() ? 0 : 1;
    }
}

void SocketOwner::setDeadline(std::chrono::steady_clock::time_point deadline) {
    state_->deadline.store(toTicks(deadline));
}

int SocketOwner::openSockets() const {
    return registry().countOwned(state_.get());
}

SocketScope::SocketScope(const SocketOwner* owner)
    : owner_(owner != nullptr ? owner->state_ : nullptr), previous_(tlScope) {
    tlScope = this;
}

SocketScope::~SocketScope() {
    tlScope = previous_;
}

bool SocketScope::active() {
    return tlScope != nullptr;
}

ConnectionRole::ConnectionRole(Kind kind) : previous_(tlRole) {
    tlRole = kind;
}

ConnectionRole::~ConnectionRole() {
    tlRole = previous_;
}

TransferStep::TransferStep(int totalMs) : previous_(tlStepEnd) {
    const std::int64_t end = toTicks(Clock::now() + std::chrono::milliseconds(std::max(totalMs, 0)));
    tlStepEnd = previous_ == 0 ? end : std::min(previous_, end);
}

TransferStep::~TransferStep() {
    tlStepEnd = previous_;
}

int uploadTotalMs(const FtpLimits& limits, std::size_t bytes) {
    const long long rate = std::max(limits.uploadBytesPerSecond, 1);
    const long long ms = limits.replyMs + static_cast<long long>(bytes) * 1000 / rate;
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

int socketLimitsInForce() {
    // A loopback port that refuses connections: bound, never listening.
    const int closed = __real_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (closed < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        __real_close(closed);
        return 0;
    }
    char target[32];
    std::snprintf(target, sizeof target, "127.0.0.1:%u", ntohs(addr.sin_port));
    const long before = gWrappedConnects.load();
    {
        // The library's own FtpConnect: its socket and connect calls reach
        // the wrappers only when the program was linked for it.
        SocketScope scope(nullptr);
        ConnectionRole role(ConnectionRole::kControl);
        netbuf* handle = nullptr;
        if (FtpConnect(target, &handle) != 0 && handle != nullptr) FtpClose(handle);
    }
    __real_close(closed);
    return gWrappedConnects.load() > before ? 1 : 0;
}

void requireSocketLimits(const char* program) {
    const int inForce = socketLimitsInForce();
    if (std::getenv("QUELVARD_SELF_CHECK") != nullptr) {
        std::printf("%s: device time limits %s\n", program, inForce ? "in force" : "NOT in force");
        std::fflush(stdout);
        std::exit(inForce ? 0 : 70);
    }
    if (inForce) return;
    std::fprintf(stderr,
                 "%s: this build does not bound its waits on devices (ftplib is not linked "
                 "through the transfer layer's socket wrappers); refusing to run\n",
                 program);
    std::exit(70);
}

std::string lastCommandVerb() {
    return tlLastVerb;
}

std::string receivedSinceCommand() {
    return std::string(tlSinceCommand, tlSinceCommandSize);
}

int lastReadError() {
    return tlLastReadError;
}

}  // namespace transfer

using transfer::Entry;
using transfer::registry;

extern "C" int __wrap_socket(int domain, int type, int protocol) {
    const transfer::SocketScope* scope = transfer::tlScope;
    const int baseType = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (scope == nullptr || baseType != SOCK_STREAM || (domain != AF_INET && domain != AF_INET6)) {
        return __real_socket(domain, type, protocol);
    }
    // Every connection says what it is; one that does not is not made.
    if (transfer::tlRole == transfer::ConnectionRole::kNone) {
        errno = EPERM;
        return -1;
    }
    Entry entry;
    entry.role = transfer::tlRole == transfer::ConnectionRole::kControl ? transfer::Role::Control
                                                                         : transfer::Role::Data;
    entry.owner = transfer::ScopeAccess::owner(*scope);
    if (entry.role == transfer::Role::Control) {
        entry.control = std::make_shared<transfer::ControlState>(transfer::limitsOf(entry).replyMs);
    }
    entry.lineMax = entry.role == transfer::Role::Control ? transfer::kReplyLineMax : 0;
    if (transfer::isAbandoned(entry)) {
        errno = ECANCELED;
        return -1;
    }
    const int fd = __real_socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return fd;
    registry().add(fd, entry);
    // abandon() may have run between the flag test and the registration.
    if (transfer::isAbandoned(entry)) ::shutdown(fd, SHUT_RDWR);
    return fd;
}

extern "C" int __wrap_connect(int fd, const struct sockaddr* addr, socklen_t len) {
    Entry entry;
    if (!registry().find(fd, &entry)) return __real_connect(fd, addr, len);
    if (transfer::isAbandoned(entry)) {
        errno = ECANCELED;
        return -1;
    }
    transfer::gWrappedConnects.fetch_add(1);
    if (entry.role == transfer::Role::Control) transfer::tlReach = transfer::Reach::NoConnection;
    // A data connection goes to the device the thread is talking to, never
    // to the address a PASV reply names: only the reply's port is used.
    sockaddr_storage towards{};
    socklen_t towardsLen = 0;
    if (entry.role == transfer::Role::Data) {
        const auto control = transfer::tlControl.lock();
        if (!control || !control->connected.load() ||
            !transfer::towardsPeer(addr, len, control->peer, &towards, &towardsLen)) {
            errno = EPERM;
            return -1;
        }
        addr = reinterpret_cast<const sockaddr*>(&towards);
        len = towardsLen;
    }
    const auto deadline =
        transfer::capped(entry, transfer::limitsOf(entry).connectMs, transfer::LimitReached::Connect);
    if (__real_connect(fd, addr, len) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return -1;
        if (!transfer::waitReady(fd, POLLOUT, entry, deadline)) return -1;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    if (entry.role == transfer::Role::Control) {
        // The greeting is the first reply awaited; its clock starts now.
        socklen_t peerLen = sizeof entry.control->peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&entry.control->peer), &peerLen) != 0) {
            return -1;
        }
        entry.control->connected.store(true);
        transfer::tlReach = transfer::Reach::NoGreeting;
        transfer::restartReplyClock(*entry.control);
        transfer::tlControl = entry.control;
    }
    return 0;
}

extern "C" int __wrap_accept(int fd, struct sockaddr* addr, socklen_t* len) {
    Entry entry;
    if (!registry().find(fd, &entry)) return __real_accept(fd, addr, len);
    // Active mode would let the device pick when and from where to connect;
    // the tool always uses passive mode.
    errno = EPERM;
    return -1;
}

namespace transfer {
namespace {

ssize_t limitedRead(int fd, void* buf, size_t count, const Entry& entry) {
    const auto deadline = deadlineFor(entry);
    for (;;) {
        if (isAbandoned(entry)) {
            errno = ECANCELED;
            return -1;
        }
        const ssize_t r = __real_read(fd, buf, count);
        if (r > 0 && entry.lineMax > 0 &&
            !registry().takeLines(fd, static_cast<const char*>(buf), static_cast<std::size_t>(r),
                                  entry.lineMax)) {
            tlLimitReached = LimitReached::LineLength;
            errno = EMSGSIZE;
            return -1;
        }
        if (r > 0 && entry.control) transfer::tlReach = transfer::Reach::Answered;
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!waitReady(fd, POLLIN, entry, deadline)) return -1;
    }
}

}  // namespace
}  // namespace transfer

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
    Entry entry;
    if (!registry().find(fd, &entry)) return __real_read(fd, buf, count);
    const ssize_t r = transfer::limitedRead(fd, buf, count, entry);
    transfer::tlLastReadError = r < 0 ? errno : 0;
    if (r > 0 && entry.control) {
        std::size_t& size = transfer::tlSinceCommandSize;
        const std::size_t n = std::min(static_cast<std::size_t>(r), transfer::kSinceCommandMax - size);
        std::memcpy(transfer::tlSinceCommand + size, buf, n);
        size += n;
    }
    return r;
}

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    Entry entry;
    if (!registry().find(fd, &entry)) return __real_write(fd, buf, count);
    // A command on the control line: its reply's clock starts now.
    if (entry.control) transfer::restartReplyClock(*entry.control);
    const auto deadline = transfer::deadlineFor(entry);
    for (;;) {
        if (transfer::isAbandoned(entry)) {
            errno = ECANCELED;
            return -1;
        }
        // send() instead of write(): a peer that has gone away yields EPIPE
        // rather than a SIGPIPE that would end the whole tool.
        const ssize_t r = ::send(fd, buf, count, MSG_NOSIGNAL);
        if (r > 0 && entry.control) {
            // Which command a refusal answers: only a 5xx to the transfer
            // itself says a file is not there.
            const auto* bytes = static_cast<const char*>(buf);
            if (entry.control->atCommandStart.load()) {
                transfer::noteVerb(bytes, static_cast<std::size_t>(r));
            }
            entry.control->atCommandStart.store(bytes[r - 1] == '\n');
        }
        if (r >= 0) return r;
        if (errno == ENOTSOCK) return __real_write(fd, buf, count);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!transfer::waitReady(fd, POLLOUT, entry, deadline)) return -1;
    }
}

extern "C" int __wrap_close(int fd) {
    Entry entry;
    if (registry().find(fd, &entry) && entry.role == transfer::Role::Data) {
        // The end of a transfer's data: the final reply is counted from here.
        if (const auto control = transfer::tlControl.lock()) transfer::restartReplyClock(*control);
    }
    return registry().close(fd);
}

// LeakSanitizer builds: ftplib's FtpClose releases a control connection
// without freeing the reply buffer that FtpConnect allocated (only FtpQuit
// frees it, and the tool never sends QUIT). That is 8 KB per conversation,
// owned by the library; it is kept out of leak reports of every program
// that links this object.
#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define QV_LEAK_CHECKED 1
#endif
#endif
#ifdef QV_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() {
    return "leak:FtpConnect\n";
}
#endif
