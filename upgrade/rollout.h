// A rollout: many devices upgraded in one run, for the command line and
// the fleet window alike. At most N devices at a time, each verified,
// upgraded and checked to have come back (upgrade::Engine, one per device,
// on worker threads), a step log per device and a CSV report that gets
// each row as its device ends. No window: views watch a RolloutObserver.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "upgrade/csv_report.h"
#include "upgrade/device_address.h"
#include "upgrade/device_report.h"
#include "upgrade/engine.h"
#include "upgrade/run_paths.h"

namespace upgrade {

struct RolloutOptions {
    int parallel = kParallelRange.fallback;  // devices at a time (kParallelRange)
    std::string password;         // tried first; the factory password is the fallback. Never written anywhere.
    // Paces and deadlines, the came-back limit among them (backWithinMs).
    RunLimits limits = kFollowLimits;
    std::string workDir;          // private folder for staged files and listings (made if missing)
    std::string stepLogDir;       // one step log per device (stepLogName()), flushed line by line; empty: none
    // Where the version a device ran before its installer was started is
    // kept until its upgrade is proven (upgrade/version_memory.h); empty: nowhere.
    std::string versionMemoryDir;
    std::string reportPath;       // CSV report, rows appended as devices end; empty: none
    bool force = false;           // upgrade devices that already run the carried version too
    int canary = 0;               // the first N devices go first; the rest only if all of them succeed
    int maxFailures = 0;          // no device starts once this many have failed; 0: no limit
    // Verify each device and look in its "/tmp" as a run would, then report
    // the plan (upgrade/plan.h) and stop: nothing is stored, nothing restarted.
    bool dryRun = false;
};

// What a rollout reports; calls come from its worker threads, several at
// once: an observer that shows them elsewhere forwards them.
class RolloutObserver {
public:
    virtual ~RolloutObserver() = default;
    // A device's step changed or moved: its phase, a short text and a
    // percentage of its whole run (0..100). Once the reset request is
    // stored the phase is Phase::Finished and the step follows the restart:
    // "restarting" (90), "gone" (93), "back" (96), "proven" (100).
    virtual void progress(const DeviceAddress&, Phase, const std::string& /*step*/,
                          int /*percent*/) {}
    // A device was verified and will be upgraded (or only restarted): the
    // version it runs now, as its row's "before" will give it (kNoVersion:
    // none), and whether only the factory password let the run in.
    virtual void verified(const DeviceAddress&, Generation, const std::string& /*before*/,
                          bool /*factoryPassword*/) {}
    // A device has ended; its row is already in the report.
    virtual void deviceEnded(const DeviceReport&) {}
};

class Rollout {
public:
    Rollout(std::vector<DeviceAddress> devices, RolloutOptions options, RolloutObserver& observer);
    ~Rollout();
    Rollout(const Rollout&) = delete;
    Rollout& operator=(const Rollout&) = delete;

    // Runs every device (at most options.parallel at a time) and returns
    // their rows in the order the devices were given; the report gets each
    // row as its device ends, and is written again in the order given once
    // the run is over (whole, by a rename: a report cut short is never seen). Call it once; a
    // device given twice is run once, its second entry fails ("given
    // twice"). With options.canary N, the first N devices run first and
    // the others start only when each of them is upgraded or current;
    // with options.maxFailures N, no device starts once N have failed
    // (RolloutGate). A device that never starts fails with a detail
    // "not started: <why>". Destroy the rollout only after run() has
    // returned.
    std::vector<DeviceReport> run();

    // Thread-safe: devices not yet started are reported failed
    // ("not started: cancelled"); running engines are cancelled and store
    // nothing more.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace upgrade
