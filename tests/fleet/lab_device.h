// A simulated device (python3 -m devicesim) in a device namespace of the
// lab (devicesim/lab.sh), serving FTP on port 21 of that device's address,
// as a real device does. Started by the constructor, which returns once it
// listens; stopped by the destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fleettest {

class LabDevice {
public:
    LabDevice(const std::string& netns, const std::string& address,
              const std::vector<std::string>& options);
    ~LabDevice();
    LabDevice(const LabDevice&) = delete;
    LabDevice& operator=(const LabDevice&) = delete;

    bool ready() const { return ready_; }
    // Why it is not ready: what the device printed on standard error.
    std::string failure() const;
    // Details of the device's events of one kind, in order ("BOOT", "STORED", ...).
    std::vector<std::string> events(const std::string& kind) const;

private:
    std::string dir_;
    std::unique_ptr<testsupport::ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace fleettest
