/*
 * Runs the simulated device as a Python child process and drives transfer jobs against it or
 * another host. The constructor starts the child and learns its port from the first line it
 * prints. Each query after that rereads the event log from disk, so a later call can return more
 * than an earlier one. The waits poll against a steady-clock deadline.
 */
#include "tests/support/device_support.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace testsupport {

SimDevice::SimDevice(const std::vector<std::string>& options)
    : dir_(makeTempDir("qv-transfer-sim-")), logPath_(dir_ + "/events.log") {
    // The child is given port 0, so the real port is known only from its READY line.
    std::vector<std::string> args = {"/usr/bin/python3", "-m",   "devicesim", "--root",
                                     root(),             "--host", "127.0.0.1", "--port",
                                     "0",                "--log",  logPath_,    "--reboot-outage",
                                     "1",                "--restart-outage", "0.2"};
    args.insert(args.end(), options.begin(), options.end());
    ChildProcess::Options how;
    how.environment = simulatorEnvironment();
    process_ = std::make_unique<ChildProcess>(args, how);
    // Its first line: "READY <port>".
    const std::string line = process_->readLine(30000);
    // "READY 40123" sets port_ to 40123. A timeout or an early exit makes readLine return an empty
    // string, which leaves port_ at 0 and ready() false; nothing is thrown.
    if (std::sscanf(line.c_str(), "READY %d", &port_) != 1) port_ = 0;
}

SimDevice::~SimDevice() {
    // The child must be gone before its tree is deleted, because it keeps its root and log there.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::pair<std::string, std::string>> SimDevice::events() const {
    return readEventLog(logPath_);
}

std::vector<std::string> SimDevice::events(const std::string& kind) const {
    return eventDetails(logPath_, kind);
}

std::vector<std::string> SimDevice::commands() const {
    std::vector<std::string> out;
    for (const auto& details : events("CMD")) {
        const auto blank = details.find(' ');  // after the peer
        // "peer USER root" becomes "USER root". Details without a blank still add an empty entry,
        // so the result has one entry per CMD event.
        out.push_back(blank == std::string::npos ? "" : details.substr(blank + 1));
    }
    return out;
}

bool SimDevice::waitForEvents(const std::string& kind, std::size_t count, int timeoutMs) const {
    const long long deadline = nowMs() + timeoutMs;
    while (events(kind).size() < count) {
        if (nowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool SimDevice::waitForSessionsEnded(int timeoutMs) const {
    const long long deadline = nowMs() + timeoutMs;
    // Only totals are compared, so with no CONNECT logged yet this returns true at once.
    while (events("DISCONNECT").size() < events("CONNECT").size()) {
        if (nowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::unique_ptr<FtpJobThread> makeJob(int kind, const std::string& host, const std::string& port,
                                      const std::string& password) {
    auto job = std::make_unique<FtpJobThread>();
    job->PrepareJob(kind);
    job->host = wxString::FromUTF8(host);
    job->port = wxString::FromUTF8(port);
    job->password = wxString::FromUTF8(password);
    return job;
}

std::unique_ptr<FtpJobThread> makeJob(int kind, const SimDevice& device,
                                      const std::string& password) {
    return makeJob(kind, "127.0.0.1", device.portText(), password);
}

bool waitEnd(FtpJobThread& job, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    // Running out of time does not stop the job; it is still running when false is returned.
    while (job.IsRunning()) {
        if (nowMs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool runToEnd(FtpJobThread& job, int timeoutMs) {
    if (!startJob(job)) return false;
    return waitEnd(job, timeoutMs);
}

std::vector<std::string> SimDevice::writes() const {
    std::vector<std::string> changes;
    for (const std::string& command : commands()) {
        // "DELE /a" gives "DELE", and a command without a blank is taken whole.
        const std::string verb = command.substr(0, command.find(' '));
        for (const char* changing : {"STOR", "APPE", "STOU", "DELE", "RNFR", "RNTO", "MKD", "RMD",
                                     "SITE"})
            if (verb == changing) changes.push_back(command);
    }
    return changes;
}

}  // namespace testsupport
