// Test helpers for everything that talks to a device: the simulated device
// on loopback as a child process and its event log, and jobs of the
// transfer layer with a bounded wait.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "transfer/ftp_job_thread.h"

namespace testsupport {

// The simulated device (python3 -m devicesim) on 127.0.0.1 with a port of
// its own, a fresh device tree and an event log in a temporary directory.
// Started by the constructor, stopped (SIGTERM to its PID, then SIGKILL if
// it lingers) by the destructor.
class SimDevice {
public:
    explicit SimDevice(const std::vector<std::string>& options = {});
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // The device's "/" on the local disk.
    std::string root() const { return dir_ + "/root"; }
    std::string path(const std::string& devicePath) const { return root() + devicePath; }
    const std::string& logPath() const { return logPath_; }

    // Event log lines "<time> <EVENT> <details>" as (EVENT, details).
    std::vector<std::pair<std::string, std::string>> events() const;
    // Details of the events of one kind.
    std::vector<std::string> events(const std::string& kind) const;
    // Command lines received, in order, without the peer ("USER root").
    std::vector<std::string> commands() const;
    // The commands that change the device (store, delete, rename, make,
    // chmod), as "VERB argument", in order.
    std::vector<std::string> writes() const;
    // Waits up to timeoutMs for at least count events of kind.
    bool waitForEvents(const std::string& kind, std::size_t count, int timeoutMs) const;
    // Waits up to timeoutMs until every connection the device took has
    // ended. The device answers before it logs what an answer finished
    // (a file's STORED comes after its "226"), so a client that has its
    // answer can be ahead of the log; once its session is closed on the
    // device side, the log holds all of it.
    bool waitForSessionsEnded(int timeoutMs) const;

private:
    std::string dir_;
    std::string logPath_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// Standard output captured from construction until finish().
using StdoutCapture = OutputCapture;

// A job of kind for the device, with the given password.
std::unique_ptr<FtpJobThread> makeJob(int kind, const SimDevice& device,
                                      const std::string& password);
std::unique_ptr<FtpJobThread> makeJob(int kind, const std::string& host, const std::string& port,
                                      const std::string& password);

// Starts the job and waits, as its owner does, until it stops running;
// false when it was still running after timeoutMs (or did not start).
bool runToEnd(FtpJobThread& job, int timeoutMs);
// Waits for a started job; false when it still runs after timeoutMs.
bool waitEnd(FtpJobThread& job, int timeoutMs);

}  // namespace testsupport

// The transfer suites' older name for the same helpers.
namespace transfertest = testsupport;
