// Registry of the library's sockets and the --wrap replacements of socket,
// connect, read, write and close. See socket_limits.h for the rules.
//
// The replacements are transparent for every descriptor that is not in the
// registry, so code linked with the same --wrap options that has nothing to
// do with FTP (test helpers, other parts of the tool) behaves as before.
#include "transfer/socket_limits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_close(int fd);

int __wrap_socket(int domain, int type, int protocol);
int __wrap_connect(int fd, const struct sockaddr* addr, socklen_t len);
ssize_t __wrap_read(int fd, void* buf, size_t count);
ssize_t __wrap_write(int fd, const void* buf, size_t count);
int __wrap_close(int fd);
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

struct Entry {
    Role role = Role::Data;
    std::shared_ptr<OwnerState> owner;
    int lineMax = 0;  // 0: bytes, not lines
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

std::atomic<int> gConnectMs{kDeviceLimits.connectMs};
std::atomic<int> gReplyMs{kDeviceLimits.replyMs};
std::atomic<int> gDataIdleMs{kDeviceLimits.dataIdleMs};

thread_local SocketScope* tlScope = nullptr;
thread_local bool tlControlPhase = false;
thread_local bool tlListingPhase = false;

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
int waitReady(int fd, short events, const Entry& entry, Clock::time_point deadline) {
    const int wakeFd = entry.owner ? entry.owner->wakeFd : -1;
    for (;;) {
        if (isAbandoned(entry)) {
            errno = ECANCELED;
            return 0;
        }
        const int left = millisecondsLeft(deadline);
        if (left == 0) {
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

// now + ms, or the owner's deadline when that comes first.
Clock::time_point capped(const Entry& entry, int ms) {
    const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(ms);
    const std::int64_t ticks = entry.owner ? entry.owner->deadline.load() : 0;
    if (ticks == 0) return limit;
    return std::min(limit, Clock::time_point(Clock::duration(ticks)));
}

Clock::time_point deadlineFor(const Entry& entry) {
    return capped(entry, entry.role == Role::Control ? gReplyMs.load() : gDataIdleMs.load());
}

}  // namespace

FtpLimits ftpLimits() {
    return FtpLimits{gConnectMs.load(), gReplyMs.load(), gDataIdleMs.load()};
}

void setFtpLimits(const FtpLimits& limits) {
    gConnectMs.store(limits.connectMs);
    gReplyMs.store(limits.replyMs);
    gDataIdleMs.store(limits.dataIdleMs);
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
    // Never 0, which means "none": a deadline at the clock's epoch has passed anyway.
    state_->deadline.store(std::max<std::int64_t>(deadline.time_since_epoch().count(), 1));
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

ControlConnectPhase::ControlConnectPhase() {
    tlControlPhase = true;
}

ControlConnectPhase::~ControlConnectPhase() {
    tlControlPhase = false;
}

ListingPhase::ListingPhase() {
    tlListingPhase = true;
}

ListingPhase::~ListingPhase() {
    tlListingPhase = false;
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
    Entry entry;
    entry.role = transfer::tlControlPhase ? transfer::Role::Control : transfer::Role::Data;
    entry.owner = transfer::ScopeAccess::owner(*scope);
    entry.lineMax = transfer::tlControlPhase   ? transfer::kReplyLineMax
                    : transfer::tlListingPhase ? transfer::kListingLineMax
                                               : 0;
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
    const auto deadline = transfer::capped(entry, transfer::gConnectMs.load());
    if (__real_connect(fd, addr, len) == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    if (!transfer::waitReady(fd, POLLOUT, entry, deadline)) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t count) {
    Entry entry;
    if (!registry().find(fd, &entry)) return __real_read(fd, buf, count);
    const auto deadline = transfer::deadlineFor(entry);
    for (;;) {
        if (transfer::isAbandoned(entry)) {
            errno = ECANCELED;
            return -1;
        }
        const ssize_t r = __real_read(fd, buf, count);
        if (r > 0 && entry.lineMax > 0 &&
            !registry().takeLines(fd, static_cast<const char*>(buf), static_cast<std::size_t>(r),
                                  entry.lineMax)) {
            errno = EMSGSIZE;
            return -1;
        }
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!transfer::waitReady(fd, POLLIN, entry, deadline)) return -1;
    }
}

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
    Entry entry;
    if (!registry().find(fd, &entry)) return __real_write(fd, buf, count);
    const auto deadline = transfer::deadlineFor(entry);
    for (;;) {
        if (transfer::isAbandoned(entry)) {
            errno = ECANCELED;
            return -1;
        }
        // send() instead of write(): a peer that has gone away yields EPIPE
        // rather than a SIGPIPE that would end the whole tool.
        const ssize_t r = ::send(fd, buf, count, MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (errno == ENOTSOCK) return __real_write(fd, buf, count);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!transfer::waitReady(fd, POLLOUT, entry, deadline)) return -1;
    }
}

extern "C" int __wrap_close(int fd) {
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
