// The progress model of a rollout: where each phase sits in a device's
// whole run (spanOf), and the observer that turns one engine's reports
// into that progress and into the device's step log (DeviceTracker).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "upgrade/device_address.h"
#include "upgrade/engine.h"
#include "upgrade/rollout.h"
#include "upgrade/step_log.h"

namespace upgrade {

// Where each phase sits in a device's whole run, in percent. The upload
// and the device's own work have no measure of their own: within a phase
// the share grows with the time spent in it and never reaches its end.
struct Span {
    int from;
    int to;
    double settleSeconds;  // time to half of the span
};
Span spanOf(Phase phase);

// Everything one device's engine reports: the step log, and the progress
// handed to the rollout's observer. The engine's trace lines are the
// dialog's own and are not kept: the step log is for people. The engine's
// job threads report too, so
// every call takes the lock.
class DeviceTracker : public Observer {
public:
    DeviceTracker(const DeviceAddress& device, RolloutObserver& rollout, StepLog& log)
        : device_(device), rollout_(rollout), log_(log) {}

    void phase(Phase phase) override;
    void progress(const Progress& now) override;
    void evidence(const Evidence& step) override;
    void returned(ReturnStep step) override;

    void note(const std::string& text) { log_.line(text); }
    // The latest phase the engine entered.
    Phase phase() {
        std::lock_guard<std::mutex> lock(mutex_);
        return phase_;
    }

private:
    void report() { rollout_.progress(device_, phase_, step_, percent_); }

    const DeviceAddress device_;
    RolloutObserver& rollout_;
    StepLog& log_;
    std::mutex mutex_;
    Phase phase_ = Phase::Checking;
    std::chrono::steady_clock::time_point phaseStart_ = std::chrono::steady_clock::now();
    std::string step_ = describe(Phase::Checking);
    int percent_ = 0;
};

}  // namespace upgrade
