// Helpers every test area shares, with no toolkit in them: files, capture of
// the process's own output, a scratch working directory, child processes
// (the simulated device, its responders) and the device's event log.
// Helpers that need a running wxWidgets application are in gui_support.h.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Milliseconds on the steady clock, for bounded waits.
long long nowMs();

// Standard output (or another descriptor, with its C stdio stream) sent to a
// fresh file from construction until finish(), which puts it back and
// returns everything written meanwhile. The destructor puts it back too.
class OutputCapture {
public:
    explicit OutputCapture(int fd = STDOUT_FILENO);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
};

// Runs `body` with the process's standard output (or standard error) sent
// to a file; returns what was written.
std::string captureStdout(const std::function<void()>& body);
std::string captureStderr(const std::function<void()>& body);

// A fresh temporary directory that becomes the working directory for the
// object's lifetime; removed (with its contents) afterwards.
class ScopedWorkDir {
public:
    ScopedWorkDir();
    ~ScopedWorkDir();
    ScopedWorkDir(const ScopedWorkDir&) = delete;
    ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string previous_;
    std::string path_;
};

// Whole-file helpers.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);  // true for a dangling link too
// A fresh directory "<temp>/<prefix>XXXXXX"; throws when none can be made.
std::string makeTempDir(const std::string& prefix);

// Source and build directories of the project, for tests that start
// programs of the repo (the simulated device, the tool itself).
std::string sourceDir();
std::string binaryDir();

// A program run as a child of the test, its standard input /dev/null, its
// standard output a pipe that the test reads line by line (or a file). The
// destructor stops it (SIGTERM, then SIGKILL once the grace time is over)
// and reaps it.
class ChildProcess {
public:
    struct Options {
        // NAME=value replaces what is inherited; a bare NAME removes it.
        std::vector<std::string> environment;
        std::string workingDir;  // empty: the test's
        std::string stdoutPath;  // empty: a pipe for readLine()
        std::string stderrPath;  // empty: inherited
        int stopGraceMs = 10000;
    };
    // args[0] is looked up on PATH when it holds no '/'.
    explicit ChildProcess(const std::vector<std::string>& args);
    ChildProcess(const std::vector<std::string>& args, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The next whole line of its standard output, without the newline;
    // empty when none came within timeoutMs or the output ended.
    std::string readLine(int timeoutMs);
    // True once it has ended, waiting up to timeoutMs for that.
    bool waitExit(int timeoutMs);
    // Its exit status, 128 + the signal that ended it, or -1 while it runs.
    int exitStatus() const { return status_; }
    // Stops and reaps it now (what the destructor does); safe to repeat.
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int stdout_ = -1;
    int graceMs_;
    std::string pending_;  // read past the last line returned
};

// PYTHONPATH=<source dir>, for children that run the repo's Python packages.
std::string repoPythonPath();

// The environment changes for a simulated device (python3 -m devicesim):
// the repo's Python path, and this build's factory password as the
// device's root password, so that a build configured with another
// -DQUELVARD_FACTORY_PASSWORD still logs in to its simulated devices.
std::vector<std::string> simulatorEnvironment();

// The simulated device's event log, one (EVENT, details) pair per line
// "<time> <EVENT> <details>"; empty when the file is missing.
std::vector<std::pair<std::string, std::string>> readEventLog(const std::string& path);
// Details of the events of one kind, in order.
std::vector<std::string> eventDetails(const std::string& path, const std::string& kind);

}  // namespace testsupport
