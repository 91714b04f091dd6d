// Time and size limits, the peer check and abandonment for the sockets
// that ftplib opens.
//
// ftplib sets no time limit of its own: its connect() waits as long as the
// system's TCP connect does, every read of a reply or of a data connection
// waits until the peer sends something, and a passive data connection goes
// to whatever address the server's PASV reply names. It also does not hand
// out its sockets. The tool therefore links Debian's static libftp.a with
// the linker's --wrap option for socket, connect, accept, read, write and
// close (see transfer/CMakeLists.txt). A stream socket created while a
// SocketScope is active on the calling thread is registered here, made
// non-blocking, and from then on every connect/read/write on it waits in
// poll() until a deadline. The limits themselves (kDeviceLimits below) are
// listed with what each bounds in transfer/README.md, "Limits".
//
// Every such socket is made under a ConnectionRole that says what it is:
//   Control  its connect takes connectMs; a reply must be complete within
//            replyMs, counted from the connection, from the command sent
//            last, or from the end of the data connection whose final
//            reply it is, however many bytes trickle in meanwhile;
//   Data     its connect takes connectMs and goes to the address of the
//            thread's current control connection (the address in the PASV
//            reply is ignored, only its port is used); it may sit idle for
//            dataIdleMs (no byte moves).
// A socket made without a role, or an accept() on a registered socket
// (active mode, which the tool never uses), is refused. TransferStep caps
// every wait of one transfer (a listing, a read, an upload) as a whole.
// When a limit runs out the call fails with ETIMEDOUT, which ftplib reports
// as a failed operation (result 0). Host names are resolved by the C
// library before any socket exists; that lookup keeps the resolver's own
// limits.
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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace transfer {

// Every limit on an exchange with a device. transfer/README.md ("Limits")
// says what each one bounds; nothing else restates the numbers.
struct FtpLimits {
    int connectMs;   // one TCP connect, control or data
    int replyMs;     // one whole reply, all of its lines
    int dataIdleMs;  // a data connection on which no byte moves
    // A listing or a file read, from its command to its final reply.
    int smallTransferMs = 60000;
    // An upload, from its command to its final reply: replyMs plus its
    // size at this rate (slow, but a working LAN device keeps above it).
    int uploadBytesPerSecond = 32 * 1024;
};

// The limits the product uses.
inline constexpr FtpLimits kDeviceLimits{10000, 20000, 30000};

// A name listing is cut, and fails, beyond either of these.
inline constexpr std::size_t kListingMaxBytes = 1024 * 1024;
inline constexpr int kListingMaxNames = 5000;

// The whole-transfer bound of an upload of `bytes` under `limits`.
int uploadTotalMs(const FtpLimits& limits, std::size_t bytes);

// The last limit that ended a wait (or a read) on the calling thread since
// clearLimitReached(): what a failure report names.
enum class LimitReached { None, Connect, Reply, DataIdle, Transfer, Deadline, LineLength, ListingSize };
LimitReached limitReached();
void clearLimitReached();
void noteLimitReached(LimitReached limit);
// "no whole reply within 20 s", ...; "" for None. The numbers are those
// of the limits given (the product's by default).
std::string describe(LimitReached limit, const FtpLimits& limits = kDeviceLimits);

// How far the control connection this thread tried last got: the evidence
// that tells a device that is gone (no connection, or no byte of a greeting)
// from one that answers but refuses. Reset by every control connect.
enum class Reach { NoConnection, NoGreeting, Answered };
Reach lastControlReach();

// The limits of the sockets this thread makes now: its scope's owner's
// (SocketOwner::setLimits), or the product's.
FtpLimits ftpLimits();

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

    // The limits of the owner's sockets (the product's, kDeviceLimits,
    // unless set): set before the owner's first socket exists. Each owner
    // carries its own, so that nothing global changes a run's bounds.
    void setLimits(const FtpLimits& limits);
    const FtpLimits& limits() const;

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

// What the sockets that the calling thread creates while it lives are
// (see above). Scopes nest; the innermost one counts. Put around FtpConnect
// (Control) and around every call that opens a data connection (Data).
class ConnectionRole {
public:
    enum Kind { kNone, kControl, kData };
    explicit ConnectionRole(Kind kind);
    ~ConnectionRole();
    ConnectionRole(const ConnectionRole&) = delete;
    ConnectionRole& operator=(const ConnectionRole&) = delete;

private:
    Kind previous_;
};

// While alive, no wait of the calling thread's registered sockets lasts
// past now + totalMs: one transfer's whole-time bound. Nests (the earlier
// end wins).
class TransferStep {
public:
    explicit TransferStep(int totalMs);
    ~TransferStep();
    TransferStep(const TransferStep&) = delete;
    TransferStep& operator=(const TransferStep&) = delete;

private:
    std::int64_t previous_;
};

// 1 when ftplib's own socket calls reach the limits above (the program was
// linked with the wrap options against the static library), 0 when they do
// not: then no wait on a device is bounded. Makes one connection attempt
// to a closed loopback port; sends nothing anywhere else.
int socketLimitsInForce();

// For a program's start: returns when the limits are in force. Otherwise
// writes why to standard error and ends the process with status 70. With
// QUELVARD_SELF_CHECK set in the environment it reports the check's result
// on standard output and exits (0 in force, 70 not).
void requireSocketLimits(const char* program);

// ftplib reads every reply with its line reader, which writes past its
// 1024-byte reply buffer when a line does not fit in it (and the peer then
// chooses what is written there). On a control connection a read that
// would make a line longer than kReplyLineMax bytes before its LF (a CR
// counts) fails with EMSGSIZE, as does every later read on that connection;
// ftplib reports a failed operation. Data connections never go through the
// line reader: listings and files are read in image mode into buffers of
// the tool's own (ftp_conventions.h).
inline constexpr int kReplyLineMax = 1022;

// The longest line of a name listing, line end (LF or CR LF) not counted:
// the longest name a Linux file system holds. A longer line fails the
// listing.
inline constexpr int kListingLineMax = 255;

// The verb ("RETR", "TYPE", ...) of the last command the calling thread
// sent on a control connection, upper case as sent; "" before any. A
// caller tells from it which command a refusal answered.
std::string lastCommandVerb();

// The bytes the calling thread has read from a control connection since
// it sent its last command, at most kSinceCommandMax of them: where the
// replies to that command begin. ftplib may hold bytes read earlier; the
// reply it ends on is the command's own only when it begins these.
inline constexpr std::size_t kSinceCommandMax = 4096;
std::string receivedSinceCommand();

// The errno of the calling thread's last read of a limited socket when
// that read failed (a limit, abandonment, a reset, a line too long); 0 when
// it returned data or the end of the stream. ftplib answers both with 0,
// so this tells a whole transfer from a cut one.
int lastReadError();

}  // namespace transfer
