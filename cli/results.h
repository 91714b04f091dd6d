// What quelvard-cli says at the end of verify and upgrade, apart from the
// progress: the --json document and the closing summary's counts.
#pragma once

#include <string>
#include <vector>

#include "upgrade/device_report.h"

namespace cli {

// --json: one array, an object per row in the order given (cli/README.md
// lists the keys). Every text a device sent is escaped (text::escaped)
// before it is encoded. `results`, when not empty, gives each row's
// "result" word instead of upgrade::describe() (verify's "verified").
std::string jsonText(const std::vector<upgrade::DeviceReport>& rows,
                     const std::vector<std::string>& results = {});

// The rows counted by how they ended; failed counts neither the devices
// never started nor the interrupted ones.
struct Counts {
    std::size_t upgraded = 0, current = 0, failed = 0, interrupted = 0, notStarted = 0;
    std::size_t wouldUpgrade = 0, wouldFinish = 0;
};
Counts countRows(const std::vector<upgrade::DeviceReport>& rows);

// "2 of 5 device(s) upgraded, 1 current, 0 failed, 1 interrupted,
// 1 not started; report: PATH".
std::string upgradeSummary(const Counts& counts, std::size_t devices, const std::string& report);
// The dry run's: "3 would be upgraded, ..., nothing was stored; report: PATH".
std::string dryRunSummary(const Counts& counts, const std::string& report);
// The last line after a stop that left devices writing or restarting.
std::string interruptedNotice(std::size_t interrupted);

}  // namespace cli
