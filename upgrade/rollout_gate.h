// Whether a rollout may start its next device: the canaries and the
// failure limit, as a decision alone (no threads, no devices), so the
// scheduler and its tests decide alike.
#pragma once

#include <cstddef>
#include <string>

namespace upgrade {

class RolloutGate {
public:
    // devices: how many the run has; canary: the first N go first, and the
    // rest only once all of them have ended well; maxFailures: no device
    // starts once that many devices that ran have failed (0: no limit).
    RolloutGate(std::size_t devices, int canary, int maxFailures);

    // Whether the device at `index` (devices are taken in order) can be
    // decided on now: a canary at once, a later device once every canary
    // has ended or the run has stopped. When true, stopReason() tells
    // whether it starts.
    bool mayDecide(std::size_t index) const;

    // Why no further device starts ("canary A.B.C.D failed", "N device(s)
    // failed, the limit"); "" while devices may start.
    const std::string& stopReason() const { return stopReason_; }

    // The device at `index` has ended. ran: it was run (not given twice,
    // not left unstarted); only those count as failures.
    void ended(std::size_t index, const std::string& address, bool ran, bool succeeded);

private:
    std::size_t canaries_;      // the first devices, which go first
    std::size_t canariesLeft_;  // of them, not ended yet
    int maxFailures_;
    int failures_ = 0;          // devices that ran and failed
    std::string stopReason_;    // set: no further device starts
};

}  // namespace upgrade
