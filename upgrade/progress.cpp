/*
 * Turns the engine's phases, marks and restart steps into one percentage for a device's whole run,
 * and logs each phase, evidence and restart step. The percentage never falls: every update takes
 * the maximum with the value already shown. The rollout's observer is called with the lock held,
 * so it must not call back into a tracker method that locks.
 */
#include "upgrade/progress.h"

#include <algorithm>

namespace upgrade {

Span spanOf(Phase phase) {
    switch (phase) {
        // Each span starts where the one before it ends, so a changed bound must be changed in its
        // neighbour too.
        case Phase::Checking: return {0, 3, 1};
        case Phase::Detecting: return {3, 8, 1};
        case Phase::Staging: return {8, 10, 1};
        case Phase::SendingScript: return {10, 12, 1};
        case Phase::SendingPackage: return {12, 28, 3};
        case Phase::ClearingMarker: return {28, 30, 1};
        case Phase::Triggering: return {30, 31, 1};
        case Phase::WaitingArchive: return {31, 38, 3};
        case Phase::WaitingDone: return {38, 80, 10};
        case Phase::Resetting: return {80, 90, 2};
        case Phase::Finished: return {90, 93, 10};  // restarting, until it is gone
    }
    return {0, 0, 1};
}

void DeviceTracker::phase(Phase phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_ = phase;
    phaseStart_ = std::chrono::steady_clock::now();
    step_ = phase == Phase::Finished ? "restarting" : describe(phase);
    log_.line(std::string("phase: ") + step_);
    percent_ = std::max(percent_, spanOf(phase).from);
    report();
}

void DeviceTracker::progress(const Progress& now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The engine's own marks (30 package sent, 80 written, 100 reset
    // stored) cover the upgrade alone: 10..90 of the whole run here.
    const int mapped = now.percent <= 30   ? 10 + now.percent * 20 / 30
                       : now.percent <= 80 ? now.percent
                                           : 80 + (now.percent - 80) / 2;
    int next = std::max(percent_, mapped);
    // Within a phase the share grows with the time spent in it.
    if (now.beat > 0) {
        const Span span = spanOf(phase_);
        const double t =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - phaseStart_).count();
        // For SendingPackage, {12, 28, 3}, 3 seconds give 16 * 3 / 6 = 8, so 20 percent; 9 seconds
        // give 12, so 24.
        const int within = static_cast<int>((span.to - span.from) * t / (t + span.settleSeconds));
        next = std::max(next, std::min(span.from + within, span.to - 1));
    }
    if (next > percent_) {
        percent_ = next;
        report();
    }
}

void DeviceTracker::evidence(const Evidence& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.line(std::string("evidence: ") + describe(step.state) + ": " + step.seen);
}


void DeviceTracker::returned(ReturnStep step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = describe(step);
    log_.line(std::string("restart: ") + step_);
    // Gone continues at 93, where the span of Finished ends.
    percent_ = std::max(percent_, step == ReturnStep::Gone   ? 93
                                  : step == ReturnStep::Answering ? 96
                                                             : 100);
    report();
}

}  // namespace upgrade
