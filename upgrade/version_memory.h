// What this PC remembers of a device between runs: the firmware version it
// ran before an upgrade whose installer was started, until that upgrade is
// proven. A run that only sends the restart of an upgrade written earlier
// (the device then already reports the new version) takes its "before"
// from here, so the report keeps the device's original version.
#pragma once

#include <string>

#include "upgrade/device_address.h"

namespace upgrade {

class VersionMemory {
public:
    // dir: one small file per device ("A.B.C.D_PORT"); "" remembers nothing.
    explicit VersionMemory(std::string dir) : dir_(std::move(dir)) {}

    // Keeps `version` (the report's words: kNoVersion for none). Written
    // whole or not at all (a new file renamed over the old). 1 on success.
    int remember(const DeviceAddress& device, const std::string& version) const;
    // The version kept for the device; "" when none is.
    std::string recall(const DeviceAddress& device) const;
    void forget(const DeviceAddress& device) const;

private:
    std::string pathOf(const DeviceAddress& device) const;
    std::string dir_;
};

}  // namespace upgrade
