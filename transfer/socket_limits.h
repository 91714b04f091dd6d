// Time limits and abandonment for the sockets that ftplib opens.
//
// ftplib sets no time limit of its own: its connect() waits as long as the
// system's TCP connect does, and every read of a reply or of a data
// connection waits until the peer sends something. It also does not hand
// out its sockets. The tool therefore links Debian's static libftp.a with
// the linker's --wrap option for socket, connect, read, write and close
// (see transfer/CMakeLists.txt). A stream socket created while a
// SocketScope is active on the calling thread is registered here, made
// non-blocking, and from then on every connect/read/write on it waits in
// poll() with a bounded time:
//
//   connecting (control and data connections)   10 s   kDeviceLimits.connectMs
//   each wait for a reply on the control line    20 s   kDeviceLimits.replyMs
//   an idle data connection (no byte moves)       30 s   kDeviceLimits.dataIdleMs
//
// The values suit a slow embedded device on the local network: a LAN
// connect normally completes in milliseconds, and a device busy writing its
// flash still answers a command within seconds. When a limit runs out the
// call fails with ETIMEDOUT, which ftplib reports as a failed operation
// (result 0). Host names are resolved by the C library before any socket
// exists; that lookup keeps the resolver's own limits.
//
// A SocketOwner groups the sockets of one job, and may carry a deadline
// that caps every one of those waits. abandon() may be called from
// any thread: it shuts down every socket the owner still has open, wakes the
// owner's thread from any wait here, and makes every later socket
// operation of that owner fail at once (ECANCELED). The registry removes a
// socket under its lock before the descriptor is closed, so abandon() never
// touches a descriptor number that has been reused by somebody else.
#pragma once

#include <chrono>
#include <memory>

namespace transfer {

struct FtpLimits {
    int connectMs;
    int replyMs;
    int dataIdleMs;
};

// The limits the product uses.
inline constexpr FtpLimits kDeviceLimits{10000, 20000, 30000};

// Limits in force for calls that start from now on.
FtpLimits ftpLimits();

// Replaces the limits; only tests call this to keep their waits short.
void setFtpLimits(const FtpLimits& limits);

struct OwnerState;

// The sockets of one job and its abandon switch.
class SocketOwner {
public:
    SocketOwner();
    ~SocketOwner();
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;

    // Thread-safe. Shuts down the owner's open sockets and wakes its waits.
    void abandon();
    bool abandoned() const;

    // Sleeps ms milliseconds; returns 1 after the whole pause, 0 at once
    // when the owner is (or becomes) abandoned.
    int pause(int ms) const;

    // From now on no connect or wait of the owner's sockets lasts past
    // `deadline` (ETIMEDOUT, as when a limit runs out): for a caller whose
    // whole step has a time budget. Each wait keeps its own limit as well.
    void setDeadline(std::chrono::steady_clock::time_point deadline);

    // Number of the owner's sockets that are still open.
    int openSockets() const;

private:
    friend class SocketScope;
    std::shared_ptr<OwnerState> state_;
};

// While alive, stream sockets that the calling thread creates are limited
// and belong to owner (which may be null: limited, but nobody can abandon
// them). Scopes nest; the innermost one counts.
class SocketScope {
public:
    explicit SocketScope(const SocketOwner* owner);
    ~SocketScope();
    SocketScope(const SocketScope&) = delete;
    SocketScope& operator=(const SocketScope&) = delete;

    static bool active();

private:
    friend struct ScopeAccess;
    std::shared_ptr<OwnerState> owner_;
    SocketScope* previous_;
};

// Marks the sockets created while it lives on this thread as control
// connections (reply limit) rather than data connections (idle limit).
// Used around FtpConnect.
class ControlConnectPhase {
public:
    ControlConnectPhase();
    ~ControlConnectPhase();
    ControlConnectPhase(const ControlConnectPhase&) = delete;
    ControlConnectPhase& operator=(const ControlConnectPhase&) = delete;
};

// ftplib's line reader writes past its buffer when a line does not fit
// in it (and the peer then chooses what is written there): a reply line
// must fit the 1024-byte reply buffer, a line of a listing read by FtpNlst
// its 8192-byte line buffer, each with the line end and a terminating zero.
// On a control connection, and on the data connections opened while a
// ListingPhase lives on this thread, a read that would make a line longer
// than this (line end not counted) fails with EMSGSIZE, as does every later
// read on that connection; ftplib reports a failed operation.
inline constexpr int kReplyLineMax = 1022;
inline constexpr int kListingLineMax = 8190;

// Used around FtpNlst (see above).
class ListingPhase {
public:
    ListingPhase();
    ~ListingPhase();
    ListingPhase(const ListingPhase&) = delete;
    ListingPhase& operator=(const ListingPhase&) = delete;
};

}  // namespace transfer
