#include "upgrade/device_run.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "upgrade/device_folder.h"
#include "upgrade/device_protocol.h"
#include "upgrade/plan.h"
#include "upgrade/progress.h"
#include "upgrade/reasons.h"
#include "upgrade/step_log.h"
#include "upgrade/version_memory.h"
#include "upgrade/work_folder.h"

namespace upgrade {

using Clock = std::chrono::system_clock;

bool LiveEngines::enter(Engine& engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return false;
    engines_.push_back(&engine);
    return true;
}

void LiveEngines::leave(Engine& engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    engines_.erase(std::remove(engines_.begin(), engines_.end(), &engine), engines_.end());
}

void LiveEngines::cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (Engine* engine : engines_) engine->cancel();
}

namespace {

Result dryRunResult(Plan plan) {
    switch (plan) {
        case Plan::Upgrade: return Result::WouldUpgrade;
        case Plan::FinishWritten: return Result::WouldFinish;
        case Plan::Current: return Result::Current;
    }
    return Result::Failed;
}

bool verified(VerifyOutcome outcome) {
    return outcome == VerifyOutcome::Rx350 || outcome == VerifyOutcome::Rx210;
}

// The password as the engine takes it: text in the local code page.
wxString passwordText(const std::string& password) {
    return wxString(password.c_str(), wxConvLibc);
}

class QuietObserver : public Observer {};

// An engine listed in a rollout's LiveEngines for as long as it lives.
class Listed {
public:
    Listed(LiveEngines& live, Engine& engine) : live_(live), engine_(engine), in_(live.enter(engine)) {}
    ~Listed() {
        if (in_) live_.leave(engine_);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;
    bool in() const { return in_; }

private:
    LiveEngines& live_;
    Engine& engine_;
    const bool in_;
};

// The look in "/tmp" the plan needs (none when it needs none): "" once
// it was had, or why the device's run ends.
std::string lookForPlan(Engine& engine, const std::string& before, const std::string& carried,
                        bool force, DeviceTracker& tracker, TmpLeftovers* look) {
    if (!planNeedsTmpInspection(before, carried, force)) return "";
    *look = engine.inspectTmp();
    if (engine.cancelled()) return verifyReason(VerifyOutcome::Cancelled, "");
    // Only two listings that were read can show that nothing waits.
    if (!look->reached())
        return std::string(protocol::kTmpDir) +
               " could not be listed: nothing was sent; check the network, then run again";
    tracker.note(std::string("in ") + protocol::kTmpDir + ": " +
                 (look->done == Look::Seen ? "done marker " : "") +
                 (look->archive == Look::Seen ? "archive"
                  : look->done == Look::Seen  ? ""
                                              : "nothing"));
    return "";
}

// After the reset: the device restarts and comes back running `carried`.
// "" when proven, or why not. *after gets the version it came back with
// (kNoVersion: none; "": not read).
std::string proveReturn(Engine& engine, Generation generation, const std::string& carried, DeviceTracker& tracker, std::string* after) {
    std::string running;
    bool runningRead = false;
    const ReturnOutcome back = engine.confirmReturn(generation, carried, &running, &runningRead);
    if (runningRead) *after = running.empty() ? kNoVersion : running;
    tracker.note(std::string("return: ") + describe(back) +
                 (after->empty() ? "" : ", version: " + *after));
    // Its bound is --back-within, which every look inside it runs out
    // against: the limit would only repeat the words.
    if (back != ReturnOutcome::Proven) return returnReason(back, running, carried);
    // This run's done marker, on a device that keeps "/tmp" across a
    // restart, would later read as an upgrade that never got its reset.
    if (!engine.clearDoneMarker()) tracker.note("done marker not removed");
    return "";
}

}  // namespace

DeviceReport runDevice(const DeviceAddress& device, const RolloutOptions& options,
                       const std::string& workDir, RolloutObserver& observer, LiveEngines& live) {
    DeviceReport row;
    row.address = device;
    row.started = Clock::now();
    StepLog log(options.stepLogDir, device);
    DeviceTracker tracker(device, observer, log);
    tracker.note("start " + device.host + " port " + device.port);

    const Engine* engineSeen = nullptr;
    const auto done = [&](Result result, const std::string& detail) {
        if (engineSeen != nullptr) row.evidence = engineSeen->evidence();
        row.result = result;
        row.detail = detail;
        row.endedAt = Clock::now();
        tracker.note(std::string("result: ") + describe(result) +
                     (detail.empty() ? "" : ": " + detail));
        return row;
    };
    const auto fail = [&](const std::string& detail) { return done(Result::Failed, detail); };

    DeviceFolder folder(workDir, device);
    if (!folder.ok()) return fail(verifyReason(VerifyOutcome::FolderNotWritable, ""));
    Engine engine(Target{device.host, device.port, passwordText(options.password)},
                  folder.files(), options.limits, tracker);
    engineSeen = &engine;
    const Listed listed(live, engine);
    if (!listed.in()) return fail(verifyReason(VerifyOutcome::Cancelled, ""));

    const VerifyOutcome verifiedAs = engine.verify(&row.factoryPassword);
    // A failure names the limit that cut it, if one did.
    if (!verified(verifiedAs)) return fail(verifyReason(verifiedAs, engine.limitWords()));
    if (row.factoryPassword) tracker.note(std::string("warning: ") + kFactoryPasswordWarning);
    row.generation = engine.generation();
    row.firmwareBefore = engine.firmwareVersion().empty() ? kNoVersion : engine.firmwareVersion();
    const std::string& carried = carriedVersion(row.generation);
    tracker.note(std::string("generation: ") + generationName(row.generation) + ", version: " +
                 (engine.firmwareVersion().empty() ? "none" : row.firmwareBefore));

    // A device that already runs what would be sent is left alone, unless
    // an upgrade of it is still waiting in "/tmp": a done marker is a
    // firmware written but never started, an archive an installer at work
    // or one that died.
    // The plan reads the version as the engine has it ("" for none).
    const std::string& before = engine.firmwareVersion();
    TmpLeftovers look;
    const std::string lookFailed = lookForPlan(engine, before, carried, options.force, tracker, &look);
    if (!lookFailed.empty()) return fail(lookFailed);
    const Plan plan = planFor(before, carried, look.done == Look::Seen,
                              look.archive == Look::Seen, options.force);
    if (options.dryRun) return done(dryRunResult(plan), describePlan(plan, before, carried));
    const VersionMemory memory(options.versionMemoryDir);
    if (plan == Plan::Current) {
        memory.forget(device);
        return done(Result::Current, "");
    }

    if (plan == Plan::FinishWritten) {
        // The device already reports what it wrote: its version before that
        // upgrade is the one the run that started it kept, if any.
        row.finishedWritten = true;
        const std::string original = memory.recall(device);
        if (!original.empty()) {
            row.firmwareBefore = original;
            tracker.note("before: " + original + ", as the run that started this upgrade found it");
        }
    }
    observer.verified(device, row.generation, row.firmwareBefore, row.factoryPassword);

    UpgradeOutcome upgraded;
    if (plan == Plan::FinishWritten) {
        upgraded = engine.finishWritten();
        if (upgraded == UpgradeOutcome::Cancelled)
            return done(Result::Interrupted, interruptedReason(StoppedAt::Finishing));
    } else {
        // Kept before anything is sent: once the installer starts, the
        // device's own version changes under it.
        memory.remember(device, row.firmwareBefore);
        upgraded = engine.upgrade(row.generation);
        const bool installerStarted = tracker.phase() >= Phase::Triggering;
        if (!installerStarted) memory.forget(device);
        if (upgraded == UpgradeOutcome::Cancelled && installerStarted)
            return done(Result::Interrupted, interruptedReason(StoppedAt::Writing));
    }
    if (upgraded != UpgradeOutcome::ResetStored)
        return fail(upgradeReason(upgraded, engine.limitWords()));

    const std::string notProven =
        proveReturn(engine, row.generation, carried, tracker, &row.firmwareAfter);
    if (engine.cancelled()) return done(Result::Interrupted, interruptedReason(StoppedAt::Restarting));
    if (!notProven.empty()) return fail(notProven);
    memory.forget(device);
    return done(Result::Upgraded, row.finishedWritten ? "finished an upgrade written earlier" : "");
}

VerifyOutcome verifyDevice(const DeviceAddress& device, const std::string& password,
                           const std::string& workDir, std::string* firmware, bool* usedFactory) {
    if (firmware != nullptr) firmware->clear();
    if (usedFactory != nullptr) *usedFactory = false;
    // A caller's folder is used as it is, never made again: a stopped
    // command removes it while this may still run.
    std::optional<WorkFolder> own;
    if (workDir.empty()) {
        own.emplace("quelvard-run");
        if (!own->ok()) return VerifyOutcome::FolderNotWritable;
    }
    DeviceFolder folder(own ? own->path() : workDir, device);
    if (!folder.ok()) return VerifyOutcome::FolderNotWritable;
    QuietObserver quiet;
    Engine engine(Target{device.host, device.port, passwordText(password)}, folder.files(),
                  kFollowLimits, quiet);
    const VerifyOutcome outcome = engine.verify(usedFactory);
    if (firmware != nullptr) *firmware = engine.firmwareVersion();
    return outcome;
}

}  // namespace upgrade
