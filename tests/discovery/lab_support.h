// Helpers for tests that run inside a network lab made by devicesim/lab.sh:
// where the lab's devices are, simulated device responders started and
// stopped by the test, and one discovery search with what it printed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "discovery/device_record.h"
#include "discovery/search.h"
#include "tests/support/test_support.h"

namespace labtest {

// True when this process runs inside the pc namespace of a lab (its network
// namespace is the one lab.sh named $QV_LAB_PREFIX-pc). Tests that send a
// probe fail otherwise: no probe ever leaves in another namespace.
bool inLab();
// Why inLab() is false, for the failure message.
std::string notInLabReason();

int deviceCount();                      // devices the lab has ($QV_LAB_DEVICES)
std::string deviceNamespace(int i);     // device i = 1..deviceCount()
std::string deviceAddress(int i);       // its IPv4 address
std::string deviceNamespaces(const std::vector<int>& devices);  // "a,b,c" for --netns

// What the lab's options added (devicesim/lab.sh).
bool hasBroadcastRoute();                // a route for 255.255.255.255 on eth0
bool hasBroadcastAddresses();            // the pc's cards have one (no --no-brd)
int secondCardDevices();                 // devices behind the pc's eth1
std::string secondCardNamespace(int i);  // device i = 1..secondCardDevices()
std::string secondCardAddress(int i);
bool hasDownCard();                      // the pc's eth2, link down
int crowdSize();                         // addresses in the crowd behind eth3
std::string crowdNamespace();
std::string crowdAddress(int i);         // i = 1..crowdSize()

// The namespaces a Responder serves, as --netns takes them ("a,b,c").
struct Namespaces {
    explicit Namespaces(std::string names) : list(std::move(names)) {}
    std::string list;
};

// One devicesim/responder.py process serving some of the lab's devices.
// The constructor returns once the responder listens (its line "READY");
// the destructor stops it (SIGTERM, then SIGKILL if it lingers).
class Responder {
public:
    Responder(const std::vector<int>& devices, const std::vector<std::string>& options);
    Responder(const Namespaces& where, const std::vector<std::string>& options);
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    bool ready() const { return ready_; }

private:
    std::unique_ptr<testsupport::ChildProcess> process_;
    bool ready_ = false;
};

// Runs a shell command (as root, in this process's namespace); true when it
// exited with status 0.
bool shell(const std::string& command);

// UDP datagrams this network namespace dropped because a socket's receive
// buffer was full (RcvbufErrors in /proc/net/snmp); -1 when unreadable.
long udpReceiveBufferErrors();

// Seconds of wall time that `body` took.
double secondsTaken(const std::function<void()>& body);

// One discovery search and what it left behind.
struct SearchRun {
    int result = 0;
    discovery::DeviceList list;
    std::string out;  // standard output: the trace lines
    std::string err;  // standard error: failure reports
    double seconds = 0;
};
SearchRun runSearch(int kind);
// The same, limited to `scope`; `report` receives where the probe went.
SearchRun runSearch(int kind, const discovery::SearchScope& scope,
                    discovery::ProbeReport* report);

// The records' addresses, in list order.
std::vector<std::string> addresses(const discovery::DeviceList& list);

// How often `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part);

}  // namespace labtest
