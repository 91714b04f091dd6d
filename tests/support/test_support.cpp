/*
 * Gives tests temporary files, captured output, child processes and parsed event logs. Captures
 * and child output both work on raw file descriptors, so the order of flushing, duplicating and
 * closing them matters. A ChildProcess is spawned in its constructor, read through a pipe with a
 * deadline, and reaped exactly once by waitExit, which stop and the destructor rely on. The event
 * log functions parse the whole file afresh on each call.
 */
#include "tests/support/test_support.h"

#include "settings_defaults.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef QV_SOURCE_DIR
#define QV_SOURCE_DIR ""
#define QV_BINARY_DIR ""
#endif

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- output capture

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    std::string pattern = (fs::temp_directory_path() / "qv-capture-XXXXXX").string();
    // mkstemp replaces the X characters in place, so pattern holds the real file name afterwards.
    const int file = mkstemp(pattern.data());
    if (file < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    // Text buffered before the capture must go to the old destination, not into the file.
    std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
    saved_ = dup(fd_);
    dup2(file, fd_);
    // fd_ now refers to the same open file, so this descriptor is no longer needed.
    close(file);
}

std::string OutputCapture::finish() {
    if (saved_ >= 0) {
        // Flushing comes before the descriptor is put back, or text still in the stdio buffer
        // would miss the file.
        std::fflush(fd_ == STDERR_FILENO ? stderr : stdout);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    // An empty path_ marks a finished capture, so the destructor's call after an explicit finish()
    // does nothing.
    if (path_.empty()) return "";
    std::string text = readFile(path_);
    std::remove(path_.c_str());
    path_.clear();
    return text;
}

OutputCapture::~OutputCapture() { finish(); }

std::string captureStdout(const std::function<void()>& body) {
    // If body throws, the destructor of capture still restores the descriptor and removes the
    // file.
    OutputCapture capture(STDOUT_FILENO);
    body();
    return capture.finish();
}

std::string captureStderr(const std::function<void()>& body) {
    OutputCapture capture(STDERR_FILENO);
    body();
    return capture.finish();
}

// --- files and folders

ScopedWorkDir::ScopedWorkDir() {
    previous_ = fs::current_path().string();
    path_ = makeTempDir("qv-work-");
    fs::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
    std::error_code ignored;
    // Leaves the directory before deleting it. The error_code overloads keep these calls from
    // throwing filesystem errors out of a destructor.
    fs::current_path(previous_, ignored);
    // Restore write permission a test may have taken away, then remove.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
    // A file that cannot be opened reads as an empty string, which readEventLog turns into an
    // empty list.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

std::string makeTempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::string sourceDir() { return QV_SOURCE_DIR; }
std::string binaryDir() { return QV_BINARY_DIR; }

// --- child processes

namespace {

// "A=1" gives "A"; a bare "A" has no '=' and is returned whole.
std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Changes {"A=1", "B"} applied to an inherited A=0, B=2, C=3 give A=1, C=3: A is replaced, B
// dropped and C kept.
std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) {
        if (c.find('=') != std::string::npos) out.push_back(c);
    }
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool changed = false;
        for (const auto& c : changes) changed = changed || variableName(c) == variableName(entry);
        if (!changed) out.push_back(entry);
    }
    return out;
}

// The pointers refer into texts, which must stay alive and unchanged while they are used. The
// closing null marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args)
    : ChildProcess(args, Options{}) {}

// A failed start does not throw: pid_ stays -1 and started() is false.
ChildProcess::ChildProcess(const std::vector<std::string>& args, const Options& options)
    : graceMs_(options.stopGraceMs) {
    std::vector<std::string> argText = args;
    std::vector<std::string> envText = childEnvironment(options.environment);
    std::vector<char*> argv = pointers(argText);
    std::vector<char*> envp = pointers(envText);

    int out[2] = {-1, -1};
    if (argText.empty()) return;
    // O_CLOEXEC keeps both pipe ends from leaking into other children. The copy that dup2 makes as
    // the child's standard output does not carry the flag and survives exec.
    if (options.stdoutPath.empty() && pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.workingDir.empty()) {
        // File actions run in the order added, so relative output paths below are resolved in
        // workingDir.
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.stdoutPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.stderrPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reading would never see the end of the output once
    // the child exits.
    if (out[1] >= 0) close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        if (out[0] >= 0) close(out[0]);
        return;
    }
    stdout_ = out[0];
}

std::string ChildProcess::readLine(int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    while (stdout_ >= 0 && pending_.find('\n') == std::string::npos) {
        const long long left = deadline - nowMs();
        // Text read so far stays in pending_, so a later call can complete the line.
        if (left <= 0) return "";
        pollfd p{stdout_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[256];
        const ssize_t n = read(stdout_, chunk, sizeof chunk);
        if (n <= 0) return "";
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto end = pending_.find('\n');
    if (end == std::string::npos) return "";
    std::string line = pending_.substr(0, end);
    // With "READY 5\nmore" pending, "READY 5" is returned and "more" is kept for the next call.
    pending_.erase(0, end + 1);
    return line;
}

bool ChildProcess::waitExit(int timeoutMs) {
    // A child can be reaped only once; without this check waitpid would keep failing until the
    // timeout.
    if (pid_ <= 0 || reaped_) return true;
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            // An exit with 3 gives 3; an end by SIGTERM, signal 15, gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (nowMs() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::stop() {
    // A reaped PID may be reused by the system, so signals go only to a child not yet reaped.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGTERM);
        if (!waitExit(graceMs_)) {
            kill(pid_, SIGKILL);
            waitExit(60000);
        }
    }
    if (stdout_ >= 0) {
        close(stdout_);
        // From here on readLine can return only whole lines already in pending_.
        stdout_ = -1;
    }
}

ChildProcess::~ChildProcess() { stop(); }

std::string repoPythonPath() { return std::string("PYTHONPATH=") + QV_SOURCE_DIR; }

std::vector<std::string> simulatorEnvironment() {
    return {repoPythonPath(),
            std::string("QUELVARD_FACTORY_PASSWORD=") + QUELVARD_DEFAULT_FACTORY_PASSWORD};
}

// --- the simulated device's event log

std::vector<std::pair<std::string, std::string>> readEventLog(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        // "<time> <EVENT> <details>"
        const auto first = line.find(' ');
        // A line without a blank has no event name and is skipped.
        if (first == std::string::npos) continue;
        const auto second = line.find(' ', first + 1);
        if (second == std::string::npos) {
            out.emplace_back(line.substr(first + 1), "");
        } else {
            // "12.5 CMD peer USER root" becomes ("CMD", "peer USER root"); later blanks stay in
            // the details.
            out.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
        }
    }
    return out;
}

std::vector<std::string> eventDetails(const std::string& path, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& [event, details] : readEventLog(path)) {
        if (event == kind) out.push_back(details);
    }
    return out;
}

}  // namespace testsupport
