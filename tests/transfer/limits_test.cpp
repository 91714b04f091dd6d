// Time limits on the library's connections and the release of abandoned
// jobs. Run under ThreadSanitizer as well (see the README of transfer/).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "transfer/ftp_conventions.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/socket_limits.h"

using transfertest::nowMs;
using transfertest::SimDevice;

namespace {

const std::string kFactory = quelvard::factoryPassword();

// Owns a descriptor.
class Fd {
public:
    // A negative value means that nothing is owned, and the destructor then closes nothing. A
    // failed socket() or accept() can therefore be passed in directly and tested through get().
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copies are forbidden because two owners would close the same number twice, and the second
    // close could hit an unrelated descriptor that has been given that number since.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Takes over the new descriptor and closes the old one first.
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Port 0 asks the kernel for any free port when the address is bound; localPort() then tells which
// one it chose.
sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

int localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The kernel reports the port in network byte order, so it is converted before use as a plain
    // number.
    return ntohs(addr.sin_port);
}

// Returns a raw descriptor that the caller must own, normally through an Fd. On a thread with a
// SocketScope the socket() call falls under the scope's rules as well, so there it also needs a
// ConnectionRole.
int listenOnLoopback(int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd, backlog);
    return fd;
}

// A listener whose accept queue is full: one connection fills it and it
// never accepts, so the next connect's SYN goes unanswered.
class FullBacklogListener {
public:
    // The filler's connect succeeds without an accept() because the kernel completes the handshake
    // and leaves the connection in the queue. Both sockets stay open as long as the object does,
    // which keeps the queue full.
    FullBacklogListener() : listener_(listenOnLoopback(0)), filler_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const sockaddr_in addr = loopback(port());
        ::connect(filler_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    int port() const { return localPort(listener_.get()); }

private:
    Fd listener_;
    Fd filler_;
};

// Other limits for the sockets this thread makes while it lives, through
// an owner of their own, as a job or the engine's direct logins carry them.
// Made after the test's own servers: their sockets are not the tool's.
class LimitsGuard {
public:
    // The scope keeps a pointer to owner_, so owner_ must be declared first: it is then built
    // before scope_ and destroyed after it.
    explicit LimitsGuard(const transfer::FtpLimits& limits) : scope_(&owner_) {
        owner_.setLimits(limits);
    }
    // A job works on a thread of its own, which this thread's scope does not cover. Its limits
    // have to be handed over before it starts.
    void applyTo(FtpJobThread& job) const { job.setLimits(owner_.limits()); }

private:
    transfer::SocketOwner owner_;
    transfer::SocketScope scope_;
};

// A misbehaving FTP server that logs in, answers a passive name listing
// with "150" and then never sends a byte on the data connection nor the
// final reply. Ends by itself when the client is gone or after 15 s.
class StallingListServer {
public:
    StallingListServer() : listener_(listenOnLoopback(4)), thread_([this] { serve(); }) {}
    // Sets the flag before joining. The server thread looks at it between polls of at most 50 ms,
    // so the join returns soon even while the client is still connected.
    ~StallingListServer() {
        stop_.store(true);
        thread_.join();
    }
    int port() const { return localPort(listener_.get()); }
    bool dataConnected() const { return dataConnected_.load(); }

private:
    // Waits in slices of 50 ms so that stop_ and the deadline are noticed in time. True also
    // covers a peer that has hung up; the following recv() then returns 0 or an error. False means
    // stop or deadline.
    bool waitReadable(int fd, long long deadline) const {
        while (!stop_.load() && nowMs() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }
    // MSG_NOSIGNAL matters because the client may already have given up: without it, writing to a
    // closed connection would raise SIGPIPE and end the whole test program.
    void send(int fd, const std::string& text) const {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Serves a single client, from one deadline shared by all waits. Returning closes the control,
    // data and passive sockets through their Fd objects.
    void serve() {
        const long long deadline = nowMs() + 15000;
        if (!waitReadable(listener_.get(), deadline)) return;
        Fd control(::accept(listener_.get(), nullptr, nullptr));
        // Declared outside the loop so that the data connection stays open after the NLST branch.
        // If it closed there, the client would see a normal end of the listing instead of silence.
        Fd data;
        Fd passive(listenOnLoopback(1));
        send(control.get(), "220 ready\r\n");
        // TCP does not keep commands apart: one recv() may bring half a line or several lines.
        // Bytes collect here and are handled one complete CRLF line at a time.
        std::string pending;
        while (waitReadable(control.get(), deadline)) {
            char buf[512];
            const ssize_t n = ::recv(control.get(), buf, sizeof buf, 0);
            if (n <= 0) return;  // client gone
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find("\r\n")) != std::string::npos) {
                // The first four characters identify the command, so the three-letter CWD is
                // compared with its following blank: "CWD /etc" gives "CWD ".
                const std::string command = pending.substr(0, 4);
                pending.erase(0, end + 2);
                if (command == "USER") {
                    send(control.get(), "331 password\r\n");
                } else if (command == "PASS") {
                    send(control.get(), "230 in\r\n");
                } else if (command == "CWD " || command == "TYPE") {
                    send(control.get(), "250 ok\r\n");
                } else if (command == "PASV") {
                    const int p = localPort(passive.get());
                    char reply[96];
                    // The reply carries the port as two bytes, high one first. Port 40000 becomes
                    // 156,64, since 156 x 256 + 64 = 40000.
                    std::snprintf(reply, sizeof reply, "227 Passive (127,0,0,1,%d,%d)\r\n", p / 256,
                                  p % 256);
                    send(control.get(), reply);
                } else if (command == "NLST") {
                    send(control.get(), "150 here it comes\r\n");
                    // The connection is accepted but nothing is ever sent on it, and no final
                    // reply follows the 150. The flag lets the test prove that the client got as
                    // far as the data connection.
                    if (waitReadable(passive.get(), deadline)) {
                        data.reset(::accept(passive.get(), nullptr, nullptr));
                        dataConnected_.store(true);
                    }
                } else {
                    send(control.get(), "502 no\r\n");
                }
            }
        }
    }

    Fd listener_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dataConnected_{false};
    // Declared last on purpose: the thread starts during construction and uses the listener and
    // both flags, so these must be initialised before it.
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// Limits

TEST(LimitsTest, ConnectGivesUpAfterItsLimit) {
    FullBacklogListener silent;
    // The limits are for connecting, for a reply and for an idle data connection, in that order.
    // With just the first one short, an end before 3000 ms can be due to no other limit.
    LimitsGuard limits({400, 5000, 5000});
    netbuf* handle = nullptr;
    const long long started = nowMs();
    EXPECT_EQ(0, transfer::ftpOpenLogged("127.0.0.1", std::to_string(silent.port()), kFactory,
                                         &handle, nullptr));
    const long long took = nowMs() - started;
    // 350 instead of 400 leaves room for rounding between the timer and the clock. The lower bound
    // shows that the connect really waited and was not refused at once.
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 3000);
}

TEST(LimitsTest, MissingReplyEndsTheConversationAfterItsLimit) {
    // This device accepts the connection but never sends its greeting, so connecting succeeds and
    // the wait for the first reply has to run out.
    SimDevice device({"--generation", "rx350", "--fault", "never-answer"});
    ASSERT_TRUE(device.ready());
    LimitsGuard limits({5000, 400, 5000});
    netbuf* handle = nullptr;
    const long long started = nowMs();
    EXPECT_EQ(0, transfer::ftpOpenLogged("127.0.0.1", device.portText(), kFactory, &handle, nullptr));
    const long long took = nowMs() - started;
    EXPECT_GE(took, 350);
    EXPECT_LT(took, 3000);
    EXPECT_TRUE(device.commands().empty());  // the greeting never came
    // The library's side must also close the connection when it gives up, not just return an
    // error.
    EXPECT_TRUE(device.waitForEvents("DISCONNECT", 1, 5000));
}

TEST(LimitsTest, IdleDataConnectionEndsTheListingAfterItsLimit) {
    transfertest::ScopedWorkDir work;
    StallingListServer server;
    // The reply limit of 300 ms is below the idle limit of 500 ms, so the lower bound of 500 ms
    // below cannot be met by one reply timeout alone.
    LimitsGuard limits({5000, 300, 500});
    auto search = transfertest::makeJob(FtpJobThread::kSearchJob, "127.0.0.1",
                                        std::to_string(server.port()), kFactory);
    search->remoteName = "ethers";
    search->useSystemDir = 1;
    limits.applyTo(*search);
    const long long started = nowMs();
    transfertest::StdoutCapture capture;
    // The 5000 ms allowed here are well below the 15 s after which the server would hang up by
    // itself, so the end must come from the client's limits.
    ASSERT_TRUE(transfertest::runToEnd(*search, 5000));
    capture.finish();
    EXPECT_GE(nowMs() - started, 500);
    EXPECT_TRUE(server.dataConnected());
    EXPECT_EQ(0, search->found);
    EXPECT_FALSE(transfertest::fileExists(work.file(FtpJobThread::kListingFileName)));
}

TEST(LimitsTest, ProductLimitsSuitASlowDeviceOnALan) {
    // Called without a LimitsGuard on this thread, so these are the defaults that a thread without
    // its own owner gets.
    const transfer::FtpLimits limits = transfer::ftpLimits();
    EXPECT_EQ(transfer::kDeviceLimits.connectMs, limits.connectMs);
    EXPECT_EQ(transfer::kDeviceLimits.replyMs, limits.replyMs);
    EXPECT_EQ(transfer::kDeviceLimits.dataIdleMs, limits.dataIdleMs);
    FtpJobThread job;
    // Read from a job that is neither prepared nor started. Together the two defaults let a poll
    // run for at least 50 x 5 s = 250 s before it times out.
    EXPECT_EQ(5000, job.pollPauseMs);
    EXPECT_EQ(50, job.pollAttempts);
}

// ---------------------------------------------------------------------------
// Abandoned jobs (product limits: only abandon() can end them quickly)

enum class Hang { ReplyNeverComes, ConnectNeverCompletes, PollingPause };

// The label names the test; hang selects both the server that is set up and the kind of job that
// gets stuck on it.
struct AbandonCase {
    const char* label;
    Hang hang;
};

class AbandonTest : public ::testing::TestWithParam<AbandonCase> {
protected:
    transfertest::ScopedWorkDir work_;
};

TEST_P(AbandonTest, AbandonedJobEndsPromptly) {
    const AbandonCase& c = GetParam();
    // One of these two is created, depending on the case. The silent listener records no events,
    // so later steps check device for null first.
    std::unique_ptr<SimDevice> device;
    std::unique_ptr<FullBacklogListener> silent;
    std::string port;
    if (c.hang == Hang::ConnectNeverCompletes) {
        silent = std::make_unique<FullBacklogListener>();
        port = std::to_string(silent->port());
    } else {
        device = std::make_unique<SimDevice>(
            c.hang == Hang::ReplyNeverComes
                ? std::vector<std::string>{"--generation", "rx350", "--fault", "never-answer"}
                : std::vector<std::string>{"--generation", "rx350"});
        ASSERT_TRUE(device->ready());
        port = device->portText();
    }
    transfertest::writeFile(work_.file("KESTO_UPGRADE_go"), "");
    const int kind =
        c.hang == Hang::PollingPause ? FtpJobThread::kSearchJob : FtpJobThread::kUploadJob;
    auto job = transfertest::makeJob(kind, "127.0.0.1", port, kFactory);
    job->remoteName = kind == FtpJobThread::kUploadJob ? "KESTO_UPGRADE_go" : "KESTO_UPGRADE.tar";
    job->localPath = work_.file("KESTO_UPGRADE_go");
    job->useSystemDir = 0;

    transfertest::StdoutCapture capture;
    ASSERT_EQ(1, startJob(*job));
    if (device) {
        // Tells when the job has reached its wait. The first DISCONNECT marks the end of the first
        // listing, after which the pause begins; CONNECT marks the start of the wait for a
        // greeting that never comes.
        const char* stuckAt = c.hang == Hang::PollingPause ? "DISCONNECT" : "CONNECT";
        ASSERT_TRUE(device->waitForEvents(stuckAt, 1, 5000));
    }
    // The event comes slightly before the wait itself, and the connect case has no event at all,
    // so the job gets 200 ms to settle. The check that it still runs makes sure abandon() is what
    // ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(job->IsRunning());
    const long long abandoned = nowMs();
    job->abandon();
    EXPECT_TRUE(transfertest::waitEnd(*job, 1000));
    // The default pause between polls is 5000 ms, so a job that merely slept through it would miss
    // this limit.
    EXPECT_LT(nowMs() - abandoned, 1000);
    const std::string trace = capture.finish();
    if (kind == FtpJobThread::kSearchJob) {
        // A poll cut short has not seen the file. Without the flag its owner would take the end of
        // the job for a hit.
        EXPECT_TRUE(job->timedOut);  // no false success
    }
    if (c.hang == Hang::ReplyNeverComes) {
        // Checked before job.reset(), so the connection was closed by the abandoned job itself and
        // not by its destruction.
        EXPECT_TRUE(device->waitForEvents("DISCONNECT", 1, 5000));  // socket let go
    }
    job.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, AbandonTest,
    ::testing::Values(AbandonCase{"ReplyNeverComes", Hang::ReplyNeverComes},
                      AbandonCase{"ConnectNeverCompletes", Hang::ConnectNeverCompletes},
                      AbandonCase{"PollingPause", Hang::PollingPause}),
    [](const ::testing::TestParamInfo<AbandonCase>& info) { return info.param.label; });

TEST(AbandonLifecycleTest, DestroyingARunningJobReleasesItPromptly) {
    transfertest::ScopedWorkDir work;
    SimDevice device({"--generation", "rx350", "--fault", "never-answer"});
    ASSERT_TRUE(device.ready());
    // A device that never answers keeps the job's thread blocked in the library, so it is certain
    // to be running when its owner lets go of it.
    auto job = transfertest::makeJob(FtpJobThread::kSearchJob, device, kFactory);
    job->remoteName = "ethers";
    job->useSystemDir = 1;
    transfertest::StdoutCapture capture;
    ASSERT_EQ(1, startJob(*job));
    ASSERT_TRUE(device.waitForEvents("CONNECT", 1, 5000));
    const long long started = nowMs();
    // No abandon() beforehand: the destructor alone has to free the blocked thread, and within the
    // limit below.
    job.reset();
    EXPECT_LT(nowMs() - started, 1000);
}

// What the wrappers refuse on a limited thread: a connection that does not
// say what it is, a data connection with no control connection to follow,
// and accept() (active mode).
TEST(SocketRulesTest, ConnectionsOutsideTheRulesAreRefused) {
    transfer::SocketOwner owner;
    transfer::SocketScope scope(&owner);
    {
        // Cleared first, so that EPERM afterwards can only come from this call.
        errno = 0;
        Fd unnamed(::socket(AF_INET, SOCK_STREAM, 0));
        EXPECT_LT(unnamed.get(), 0);
        EXPECT_EQ(EPERM, errno);
    }
    // Names the purpose of the sockets made from here to the end of the test. The listener on the
    // next line needs it too: its socket() call would otherwise be refused like the unnamed one
    // above.
    transfer::ConnectionRole data(transfer::ConnectionRole::kData);
    Fd listener(listenOnLoopback(1));
    {
        // With a role, creating the socket is allowed; the refusal comes at connect(), because
        // this owner has no control connection whose peer a data connection could follow.
        Fd orphan(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(orphan.get(), 0);
        const sockaddr_in addr = loopback(localPort(listener.get()));
        errno = 0;
        EXPECT_EQ(-1, ::connect(orphan.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        // The target is a live listener, so an ordinary connect would succeed. EPERM shows that
        // the rule stopped it and not the network.
        EXPECT_EQ(EPERM, errno);
    }
    {
        Fd passive(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(passive.get(), 0);
        const sockaddr_in addr = loopback(0);
        ASSERT_EQ(0, ::bind(passive.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
        ASSERT_EQ(0, ::listen(passive.get(), 1));
        errno = 0;
        // bind() and listen() pass, accept() does not. No client is on its way, so an accept that
        // was let through would block the test here.
        EXPECT_EQ(-1, ::accept(passive.get(), nullptr, nullptr));
        EXPECT_EQ(EPERM, errno);
    }
}

// The test programs are linked as the product is: ftplib's own calls reach
// the limits.
TEST(SocketRulesTest, LimitsAreInForceInThisProgram) {
    // The other tests on limits depend on this: if the library's calls bypassed the wrappers, its
    // sockets would have no limits and abandon() would not know them.
    EXPECT_EQ(1, transfer::socketLimitsInForce());
}

TEST(SocketOwnerTest, AbandonLeavesAReusedDescriptorNumberAlone) {
    // Made before the scope, so it is not one of the owner's sockets and abandon() leaves it
    // alone.
    Fd listener(listenOnLoopback(1));
    transfer::SocketOwner owner;
    int trackedNumber = -1;
    {
        transfer::SocketScope scope(&owner);
        transfer::ConnectionRole role(transfer::ConnectionRole::kData);
        // Kept as a plain number and not in an Fd, because the test closes it by hand and needs
        // the number afterwards.
        trackedNumber = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(trackedNumber, 0);
        EXPECT_EQ(1, owner.openSockets());
        ::close(trackedNumber);
        // Closing must also take the socket out of the owner's records. A number left there would
        // later point at whatever connection received it next.
        EXPECT_EQ(0, owner.openSockets());
    }
    // An unrelated connection that gets the same descriptor number.
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    // POSIX hands out the lowest free descriptor, so the number just closed comes back. The test
    // would prove nothing with a different one, hence the assertion.
    ASSERT_EQ(trackedNumber, client.get());
    const sockaddr_in addr = loopback(localPort(listener.get()));
    ASSERT_EQ(0, ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    Fd server(::accept(listener.get(), nullptr, nullptr));

    owner.abandon();

    // Had abandon() shut down the old number, this send would fail. The bytes must also reach the
    // other end.
    EXPECT_EQ(2, ::send(client.get(), "ok", 2, MSG_NOSIGNAL));
    char buf[2];
    EXPECT_EQ(2, ::recv(server.get(), buf, 2, 0));
    // Returns 0 instead of waiting, which is how a job caught between two polls learns that it
    // should stop.
    EXPECT_EQ(0, owner.pause(10));  // an abandoned owner does not wait
}

}  // namespace
