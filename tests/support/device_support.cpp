#include "tests/support/device_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

std::string makeTempDir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Reads the sim's first stdout line ("READY <port>") within timeoutMs.
int readReadyLine(int fd, int timeoutMs) {
    std::string line;
    const long long deadline = nowMs() + timeoutMs;
    while (line.find('\n') == std::string::npos) {
        const long long left = deadline - nowMs();
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[128];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return 0;
        line.append(buf, static_cast<std::size_t>(n));
    }
    int port = 0;
    if (std::sscanf(line.c_str(), "READY %d", &port) != 1) return 0;
    return port;
}

}  // namespace

SimDevice::SimDevice(const std::vector<std::string>& options)
    : dir_(makeTempDir("qv-transfer-sim-")), logPath_(dir_ + "/events.log") {
    std::vector<std::string> args = {"/usr/bin/python3", "-m",   "devicesim", "--root",
                                     root(),             "--host", "127.0.0.1", "--port",
                                     "0",                "--log",  logPath_,    "--reboot-outage",
                                     "1",                "--restart-outage", "0.2"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    std::vector<std::string> envText = {std::string("PYTHONPATH=") + QV_SOURCE_DIR};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) envText.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    port_ = readReadyLine(stdoutFd_, 30000);
}

SimDevice::~SimDevice() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        const long long deadline = nowMs() + 10000;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (nowMs() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (stdoutFd_ >= 0) close(stdoutFd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::vector<std::pair<std::string, std::string>> SimDevice::events() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(readFile(logPath_));
    std::string line;
    while (std::getline(in, line)) {
        // "<time> <EVENT> <details>"
        const auto first = line.find(' ');
        if (first == std::string::npos) continue;
        const auto second = line.find(' ', first + 1);
        if (second == std::string::npos) {
            out.emplace_back(line.substr(first + 1), "");
        } else {
            out.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
        }
    }
    return out;
}

std::vector<std::string> SimDevice::events(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& [event, details] : events()) {
        if (event == kind) out.push_back(details);
    }
    return out;
}

std::vector<std::string> SimDevice::commands() const {
    std::vector<std::string> out;
    for (const auto& details : events("CMD")) {
        const auto blank = details.find(' ');  // after the peer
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

StdoutCapture::StdoutCapture() {
    std::string pattern = (fs::temp_directory_path() / "qv-transfer-stdout-XXXXXX").string();
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

std::string StdoutCapture::finish() {
    if (saved_ >= 0) {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::string text = readFile(path_);
    std::remove(path_.c_str());
    return text;
}

StdoutCapture::~StdoutCapture() {
    finish();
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

}  // namespace testsupport
