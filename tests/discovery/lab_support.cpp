#include "tests/discovery/lab_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "discovery/search.h"

extern char** environ;

namespace labtest {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string captureFd(int fd, FILE* stream, const std::function<void()>& body) {
    fflush(stream);
    char name[] = "/tmp/qv-lab-capture-XXXXXX";
    const int tmp = mkstemp(name);
    if (tmp < 0) throw std::runtime_error("mkstemp failed");
    const int saved = dup(fd);
    dup2(tmp, fd);
    auto restore = [&] {
        fflush(stream);
        dup2(saved, fd);
        close(saved);
        close(tmp);
    };
    try {
        body();
    } catch (...) {
        restore();
        unlink(name);
        throw;
    }
    restore();
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    unlink(name);
    return text.str();
}

}  // namespace

std::string notInLabReason() {
    const std::string prefix = env("QV_LAB_PREFIX");
    if (prefix.empty()) return "not inside a lab: run through devicesim/lab.sh run N -- <test>";
    if (!sameFile("/proc/self/ns/net", "/run/netns/" + prefix + "-pc")) {
        return "not inside the pc namespace of lab " + prefix;
    }
    return "";
}

bool inLab() { return notInLabReason().empty(); }

int deviceCount() { return std::atoi(env("QV_LAB_DEVICES").c_str()); }

std::string deviceNamespace(int i) { return env("QV_LAB_PREFIX") + "-d" + std::to_string(i); }

std::string deviceAddress(int i) { return "10.213.0." + std::to_string(10 + i); }

std::string deviceNamespaces(const std::vector<int>& devices) {
    std::string list;
    for (int i : devices) list += (list.empty() ? "" : ",") + deviceNamespace(i);
    return list;
}

bool hasBroadcastRoute() { return env("QV_LAB_BROADCAST_ROUTE") != "0"; }

int secondCardDevices() { return std::atoi(env("QV_LAB_SECOND_CARD").c_str()); }

std::string secondCardNamespace(int i) { return env("QV_LAB_PREFIX") + "-e" + std::to_string(i); }

std::string secondCardAddress(int i) { return "10.214.0." + std::to_string(10 + i); }

bool hasDownCard() { return env("QV_LAB_DOWN_CARD") == "1"; }

int crowdSize() { return std::atoi(env("QV_LAB_CROWD").c_str()); }

std::string crowdNamespace() { return env("QV_LAB_PREFIX") + "-crowd"; }

std::string crowdAddress(int i) {
    const int at = 9 + i;
    return "10.216." + std::to_string(at / 256) + "." + std::to_string(at % 256);
}

Responder::Responder(const std::vector<int>& devices, const std::vector<std::string>& options)
    : Responder(Namespaces(deviceNamespaces(devices)), options) {}

Responder::Responder(const Namespaces& where, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"/usr/bin/python3", QV_SOURCE_DIR "/devicesim/responder.py",
                                      "--lifetime", "90", "--netns", where.list};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        return;
    }
    // Wait (bounded) for the line "READY".
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (seen.find("READY\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ready_ = seen.find("READY\n") != std::string::npos;
}

Responder::~Responder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

long udpReceiveBufferErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    // The "Udp:" header line is followed by the "Udp:" line of values.
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
        if (name == "RcvbufErrors") return std::atol(value.c_str());
    }
    return -1;
}

std::string captureStdout(const std::function<void()>& body) {
    return captureFd(STDOUT_FILENO, stdout, body);
}

std::string captureStderr(const std::function<void()>& body) {
    return captureFd(STDERR_FILENO, stderr, body);
}

double secondsTaken(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

SearchRun runSearch(int kind) {
    SearchRun run;
    run.err = captureStderr([&] {
        run.out = captureStdout([&] {
            run.seconds =
                secondsTaken([&] { run.result = discovery::searchDevices(kind, run.list); });
        });
    });
    return run;
}

std::vector<std::string> addresses(const discovery::DeviceList& list) {
    std::vector<std::string> out;
    for (const discovery::DeviceRecord* r = list.get(); r != nullptr; r = r->next.get()) {
        out.push_back(r->address);
    }
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace labtest
