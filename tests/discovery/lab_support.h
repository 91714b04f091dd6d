// Helpers for tests that run inside a network lab made by devicesim/lab.sh:
// where the lab's devices are, simulated device responders started and
// stopped by the test, and capture of the process's output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace labtest {

// True when this process runs inside the pc namespace of a lab (its network
// namespace is the one lab.sh named $QV_LAB_PREFIX-pc). Tests that send a
// probe skip themselves otherwise: no probe ever leaves in another namespace.
bool inLab();
// Why inLab() is false, for the skip message.
std::string notInLabReason();

int deviceCount();                      // devices the lab has ($QV_LAB_DEVICES)
std::string deviceNamespace(int i);     // device i = 1..deviceCount()
std::string deviceAddress(int i);       // its IPv4 address
std::string deviceNamespaces(const std::vector<int>& devices);  // "a,b,c" for --netns

// One devicesim/responder.py process serving some of the lab's devices.
// The constructor returns once the responder listens ("READY"); the
// destructor stops it (SIGTERM, then SIGKILL if it lingers) and reaps it.
class Responder {
public:
    Responder(const std::vector<int>& devices, const std::vector<std::string>& options);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Runs `body` with standard output (or standard error) sent to a file and
// returns what was written.
std::string captureStdout(const std::function<void()>& body);
std::string captureStderr(const std::function<void()>& body);

// Seconds of wall time that `body` took.
double secondsTaken(const std::function<void()>& body);

}  // namespace labtest
