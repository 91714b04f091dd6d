/*
 * Works out a lab's layout from the QV_LAB_ environment variables and runs the programs a test
 * needs inside it. The variables are read again on each call, so nothing is cached, while
 * addresses and namespace names are computed from the device number without asking the network.
 * Tests check inLab() first, start a Responder for the devices that should answer, then call
 * runSearch(), which gathers the result, records, output and time in one SearchRun.
 */
#include "tests/discovery/lab_support.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "discovery/search.h"

namespace labtest {

namespace {

// An unset variable reads as empty text. The counts below then become 0, since atoi finds no
// digits.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Compares device and inode numbers, because two different paths can name one network namespace. A
// path that cannot be read counts as different.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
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

// Device 1 is 10.213.0.11. The number goes into the last octet without a carry, so it has to stay
// below 245 to keep clear of 10.213.0.255.
std::string deviceAddress(int i) { return "10.213.0." + std::to_string(10 + i); }

std::string deviceNamespaces(const std::vector<int>& devices) {
    std::string list;
    for (int i : devices) list += (list.empty() ? "" : ",") + deviceNamespace(i);
    return list;
}

// Only an explicit "0" turns this off, so an unset variable means true, as in
// hasBroadcastAddresses(). hasDownCard() is the reverse and needs an explicit "1".
bool hasBroadcastRoute() { return env("QV_LAB_BROADCAST_ROUTE") != "0"; }

bool hasBroadcastAddresses() { return env("QV_LAB_BRD") != "0"; }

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
    testsupport::ChildProcess::Options how;
    how.stopGraceMs = 3000;
    process_ = std::make_unique<testsupport::ChildProcess>(args, how);
    // A different first line leaves ready_ false without throwing, so tests have to check ready()
    // before they search.
    ready_ = process_->readLine(15000) == "READY";
}

Responder::~Responder() = default;

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

long udpReceiveBufferErrors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    // The "Udp:" header line is followed by the "Udp:" line of values.
    for (std::string line; std::getline(snmp, line);) {
        // The colon keeps the "UdpLite:" lines out, and position 0 limits rfind to the start of
        // the line.
        if (line.rfind("Udp: ", 0) != 0) continue;
        if (names.empty()) {
            names = line;
        } else {
            values = line;
            break;
        }
    }
    std::istringstream n(names), v(values);
    // Both lines begin with the same "Udp:" word, so reading them in step keeps each name beside
    // its value.
    for (std::string name, value; n >> name && v >> value;) {
        if (name == "RcvbufErrors") return std::atol(value.c_str());
    }
    return -1;
}

double secondsTaken(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

SearchRun runSearch(int kind) { return runSearch(kind, {}, nullptr); }

SearchRun runSearch(int kind, const discovery::SearchScope& scope,
                    discovery::ProbeReport* report) {
    SearchRun run;
    // The time is taken innermost, so setting up and ending the captures does not count towards
    // it.
    run.err = testsupport::captureStderr([&] {
        run.out = testsupport::captureStdout([&] {
            run.seconds = secondsTaken(
                [&] { run.result = discovery::searchDevices(kind, run.list, scope, report); });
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
    // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace labtest
