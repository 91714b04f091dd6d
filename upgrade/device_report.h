// One device's end of a rollout: one row of the report.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "upgrade/device_address.h"
#include "upgrade/engine.h"

namespace upgrade {

// How a device ended.
enum class Result {
    Upgraded,  // sent, restarted, and proven to run the version sent
    Current,   // already ran the carried version, nothing waiting in "/tmp": nothing done
    Failed,
    // A dry run's plans (RolloutOptions::dryRun); a dry run's Current means the same.
    WouldUpgrade,
    WouldFinish,
};
// "upgraded", "current", "failed", "would-upgrade", "would-finish": the report's words.
const char* describe(Result result);

// The report's word for a device that has no version (it refuses
// "/etc/version", or its first line is empty), told apart from "" (not read).
inline constexpr const char* kNoVersion = "-";

struct DeviceReport {
    DeviceAddress address;
    Generation generation = Generation::Unknown;
    Result result = Result::Failed;
    // Why it failed ("package refused", "came back running X, not Y",
    // "not started: ..."); in a dry run, the plan (describePlan) when it did
    // not fail; empty otherwise.
    std::string detail;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point endedAt;  // the report's "finished" column
    // The firmware version read at verification (kNoVersion: it has none;
    // "": not read), and after the restart (the same words): the report's
    // "before" and "after" columns.
    std::string firmwareBefore;
    std::string firmwareAfter;
    // Every transition of the device's run with what showed it, as the step
    // log has it (upgrade/README.md, "Evidence"): what the result rests on.
    std::vector<Evidence> evidence;
    bool succeeded() const { return result != Result::Failed; }
};

}  // namespace upgrade
