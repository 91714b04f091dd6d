#include "tests/fleet/lab_device.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fleettest {

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

LabDevice::LabDevice(const std::string& netns, const std::string& address,
                     const std::vector<std::string>& options) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qv-fleet-dev-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;

    // "ip netns exec" replaces itself with the device: pid_ is the device's.
    std::vector<std::string> args = {"ip", "netns", "exec", netns, "/usr/bin/python3", "-m",
                                     "devicesim", "--root", dir_ + "/root", "--host", address,
                                     "--port", "21", "--log", dir_ + "/events.log"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = {std::string("PYTHONPATH=") + QV_SOURCE_DIR};
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("PYTHONPATH=", 0) != 0) envText.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string errPath = dir_ + "/stderr";
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    // "READY 21" within 20 s.
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[128];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ready_ = seen.rfind("READY 21\n", 0) == 0;
}

LabDevice::~LabDevice() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string LabDevice::failure() const { return dir_.empty() ? "no folder" : readAll(dir_ + "/stderr"); }

std::vector<std::string> LabDevice::events(const std::string& kind) const {
    std::vector<std::string> found;
    std::istringstream log(readAll(dir_ + "/events.log"));
    for (std::string line; std::getline(log, line);) {
        // "<time> <EVENT> <details>"
        const std::size_t a = line.find(' ');
        if (a == std::string::npos) continue;
        const std::size_t b = line.find(' ', a + 1);
        const std::string event = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
        if (event == kind) found.push_back(b == std::string::npos ? "" : line.substr(b + 1));
    }
    return found;
}

}  // namespace fleettest
