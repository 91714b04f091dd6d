/*
 * Gives the benchmark programs their common tools: small statistics, command-line options, child
 * processes, timed capture of standard output, device log lookups and scratch directories.
 * StdoutTap turns the process's own standard output into a pipe, and its reader thread stamps each
 * chunk with wallSeconds(), so a later search tells when a text arrived. Time lookups answer 0 for
 * not found. Deadlines run on the steady clock, so a clock adjustment cannot stretch them.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sorts a copy, so the caller's order stays. With 4, 1, 3, 2 the middle pair is 2 and 3, giving
// 2.5; an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double maximum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// A name takes the next word as its value unless that word starts with two dashes: --runs 5
// --quiet gives runs=5 and quiet=1. Other words are skipped, and a repeated name keeps its last
// value.
std::map<std::string, std::string> parseOptions(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0) continue;
        if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
            options[name.substr(2)] = argv[++i];
        } else {
            options[name.substr(2)] = "1";
        }
    }
    return options;
}

std::string option(const std::map<std::string, std::string>& options, const std::string& name,
                   const std::string& fallback) {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
}

// Prints twice: first without a buffer to learn the length, then into a string of that size. The
// first pass uses up its argument list, hence the copy.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(&out[0], out.size() + 1, fmt, args);
    va_end(args);
    return out;
}

// argv must hold at least one entry, and the first must be a path, since posix_spawn does not
// search PATH. A negative outFd leaves standard output shared with this process. After a failed
// spawn stop() does nothing.
Child::Child(const std::vector<std::string>& argv, int outFd) {
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (auto& a : args) pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    const int rc = posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
}

Child::~Child() {
    stop();
}

// Returns the raw waitpid status, not an exit code: on Linux a child that exits with 3 gives 768.
// The result is -1 if nothing was started or the child was already collected.
int Child::stop(int graceMs) {
    if (pid_ <= 0 || reaped_) return -1;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
    }
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Once collected, the process id may be given to another process, so a second stop() must not
    // signal it.
    reaped_ = true;
    return status;
}

// Compares complete lines only: a partial rea is not tested against ready until its newline
// arrives. End of input or a read error gives false before the timeout. Bytes read after the match
// are dropped.
bool waitForLine(int fd, const std::string& line, int timeoutMs) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        std::size_t start = 0;
        for (std::size_t nl; (nl = seen.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (seen.compare(start, nl - start, line) == 0) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        seen.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
}

StdoutTap::StdoutTap() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(readFd_, chunk, sizeof chunk);
            if (n <= 0) break;
            const double now = wallSeconds();
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(chunk, static_cast<std::size_t>(n));
            chunks_.emplace_back(text_.size(), now);
        }
    });
}

StdoutTap::~StdoutTap() {
    stop();
}

// Flushes into the pipe, puts the old output back so the reader meets end of file, joins it, and
// only then closes the descriptor it reads. A second call returns at once.
void StdoutTap::stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);  // the pipe's last write end closes here
    close(saved_);
    saved_ = -1;
    if (reader_.joinable()) reader_.join();
    close(readFd_);
    readFd_ = -1;
}

// The caller must hold mutex_. With chunks ending at 10 and 25, offset 12 gets the second chunk's
// time.
double StdoutTap::timeAt(std::size_t endOffset) const {
    for (const auto& [end, time] : chunks_)
        if (end >= endOffset) return time;
    return 0;
}

// occurrence counts from 0. Stepping by one character lets overlapping matches count.
double StdoutTap::timeOf(const std::string& text, int occurrence) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t at = text_.find(text);
    for (int i = 0; i < occurrence && at != std::string::npos; ++i) at = text_.find(text, at + 1);
    return at == std::string::npos ? 0 : timeAt(at + text.size());
}

double StdoutTap::timeOfLast(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t at = text_.rfind(text);
    return at == std::string::npos ? 0 : timeAt(at + text.size());
}

std::string StdoutTap::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

// Splits at the first two spaces: 12.5 STOR a b.tar gives time 12.5, event STOR and details a
// b.tar. Lines with no space are skipped, and an unreadable file gives no events.
std::vector<DeviceEvent> readDeviceLog(const std::string& path) {
    std::vector<DeviceEvent> events;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find(' ');
        if (first == std::string::npos) continue;
        const auto second = line.find(' ', first + 1);
        DeviceEvent e;
        e.time = std::atof(line.substr(0, first).c_str());
        e.event = line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                     : second - first - 1);
        if (second != std::string::npos) e.details = line.substr(second + 1);
        events.push_back(std::move(e));
    }
    return events;
}

double firstEvent(const std::vector<DeviceEvent>& events, const std::string& kind,
                  const std::string& text, double from) {
    for (const auto& e : events)
        if (e.time >= from && e.event == kind && e.details.find(text) != std::string::npos)
            return e.time;
    return 0;
}

// The window includes from but not to, so with 10 to 20 and 20 to 30 an event at 20 is counted
// once. An empty text matches any details.
int countEvents(const std::vector<DeviceEvent>& events, const std::string& kind,
                const std::string& text, double from, double to) {
    int count = 0;
    for (const auto& e : events)
        if (e.time >= from && e.time < to && e.event == kind &&
            e.details.find(text) != std::string::npos)
            ++count;
    return count;
}

void writeSection(const std::string& path, const std::string& section) {
    if (!path.empty()) {
        std::ofstream out(path, std::ios::app);
        out << section;
    }
    std::cerr << section << std::flush;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// mkdtemp writes the final name over the six X in place, so it needs a writable buffer.
TempDir::TempDir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace bench
