/*
 * Runs one simulated device as a child process whose files all live in a private temporary
 * directory, which later queries read back and the destructor deletes.
 */
#include "tests/fleet/lab_device.h"

#include <filesystem>

namespace fleettest {

LabDevice::LabDevice(const std::string& netns, const std::string& address,
                     const std::vector<std::string>& options)
    : dir_(testsupport::makeTempDir("qv-fleet-dev-")) {
    // "ip netns exec" replaces itself with the device: the child is the device.
    std::vector<std::string> args = {"ip", "netns", "exec", netns, "/usr/bin/python3", "-m",
                                     "devicesim", "--root", dir_ + "/root", "--host", address,
                                     "--port", "21", "--log", dir_ + "/events.log"};
    args.insert(args.end(), options.begin(), options.end());
    testsupport::ChildProcess::Options how;
    how.environment = testsupport::simulatorEnvironment();
    how.stderrPath = dir_ + "/stderr";
    process_ = std::make_unique<testsupport::ChildProcess>(args, how);
    // Any other first line leaves ready_ false without throwing, so callers test ready() before
    // using the device.
    ready_ = process_->readLine(20000) == "READY 21";
}

LabDevice::~LabDevice() {
    // The child goes first, since its log and stderr are inside dir_.
    process_.reset();
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string LabDevice::failure() const { return testsupport::readFile(dir_ + "/stderr"); }

std::vector<std::string> LabDevice::events(const std::string& kind) const {
    return testsupport::eventDetails(dir_ + "/events.log", kind);
}

}  // namespace fleettest
