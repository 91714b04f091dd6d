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
    // Stopped (a cancel, a signal, Stop) after its installer was started:
    // the device goes on writing its firmware, or restarting, on its own.
    // It must not be switched off, and a second run sends the restart it
    // still needs (or checks the one it was given). Never a success.
    Interrupted,
};
// "upgraded", "current", "failed", "would-upgrade", "would-finish",
// "interrupted": the report's words.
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
    // The site's password was refused and the factory password got in: a
    // warning every view shows (the device still runs its factory password).
    bool factoryPassword = false;
    // Never started: held back by a canary or the failure limit, cancelled
    // before its turn, or given twice (result Failed, detail "not started:
    // ..." / "given twice"). Nothing was sent to it; counted apart.
    bool neverStarted = false;
    // The run only sent the restart of an upgrade written earlier
    // (Plan::FinishWritten). firmwareBefore is then the version that
    // earlier run found, when this PC kept it (upgrade/version_memory.h).
    bool finishedWritten = false;
    bool succeeded() const { return result != Result::Failed && result != Result::Interrupted; }
    // Worth another run: a failure or an interruption that did reach its
    // device, and every device that never started.
    bool needsAnotherRun() const { return !succeeded(); }
};

}  // namespace upgrade
