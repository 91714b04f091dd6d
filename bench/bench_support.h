// Small helpers shared by the benchmark programs: clocks, medians, child
// processes, a timestamped tap on standard output, the simulated device's
// event log and the output of a result section.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Wall clock in seconds since the epoch (the device's event log uses it).
double wallSeconds();

// Median of the values (0 for none); the mean of the middle two for an
// even count.
double median(std::vector<double> values);
double minimum(const std::vector<double>& values);
double maximum(const std::vector<double>& values);

// Command-line options "--name value" into a map; a lone "--flag" maps to "1".
std::map<std::string, std::string> parseOptions(int argc, char** argv);
std::string option(const std::map<std::string, std::string>& options, const std::string& name,
                   const std::string& fallback = "");

// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A child process that the owner ends by its PID: SIGTERM, then SIGKILL
// after graceMs, and always reaped.
class Child {
public:
    // Starts argv[0] (a path) with argv; standard input from /dev/null,
    // standard output into outFd when it is not -1.
    Child(const std::vector<std::string>& argv, int outFd = -1);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    // Sends SIGTERM and waits up to graceMs, then SIGKILL; returns the wait
    // status (or -1 when nothing ran).
    int stop(int graceMs = 5000);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Reads from fd until a line equal to `line` arrived or timeoutMs passed.
bool waitForLine(int fd, const std::string& line, int timeoutMs);

// Redirects file descriptor 1 into a pipe that a reader thread drains,
// stamping every chunk with its arrival time, until stop() (or the
// destructor) puts the old standard output back. Lines that the program
// flushes can so be placed in time to within a millisecond or so.
class StdoutTap {
public:
    StdoutTap();
    ~StdoutTap();
    StdoutTap(const StdoutTap&) = delete;
    StdoutTap& operator=(const StdoutTap&) = delete;

    void stop();
    // Arrival time (wallSeconds) of the chunk that completed the
    // occurrence-th (0-based) appearance of text, or 0 when it never came.
    double timeOf(const std::string& text, int occurrence = 0) const;
    // Arrival time of the last appearance of text, or 0.
    double timeOfLast(const std::string& text) const;
    // Everything captured so far.
    std::string text() const;

private:
    double timeAt(std::size_t endOffset) const;

    int saved_ = -1;
    int readFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::string text_;
    std::vector<std::pair<std::size_t, double>> chunks_;  // (end offset, time)
};

// One line "<time> <EVENT> <details>" of the simulated device's event log.
struct DeviceEvent {
    double time;
    std::string event;
    std::string details;
};
std::vector<DeviceEvent> readDeviceLog(const std::string& path);
// Time of the first event of this kind at or after `from` whose details
// contain text; 0 when there is none.
double firstEvent(const std::vector<DeviceEvent>& events, const std::string& kind,
                  const std::string& text, double from = 0);
// Number of events of this kind whose details contain text, in [from, to).
int countEvents(const std::vector<DeviceEvent>& events, const std::string& kind,
                const std::string& text, double from, double to);

// Appends a result section to the file (created if needed) and echoes it
// on standard error.
void writeSection(const std::string& path, const std::string& section);

// Reads the whole file (empty if it cannot be read).
std::string readFile(const std::string& path);

// A fresh directory under the system's temporary directory, removed with
// its contents by the destructor.
class TempDir {
public:
    explicit TempDir(const char* prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace bench
