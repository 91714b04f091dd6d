/*
 * Counts ended canaries and failures and turns them into one stop reason, which is never replaced
 * once set. There is no lock here: the scheduler calls it under its own mutex.
 */
#include "upgrade/rollout_gate.h"

#include <algorithm>

namespace upgrade {

RolloutGate::RolloutGate(std::size_t devices, int canary, int maxFailures)
    : canaries_(std::min<std::size_t>(std::max(canary, 0), devices)),
      canariesLeft_(canaries_),
      maxFailures_(maxFailures) {}

bool RolloutGate::mayDecide(std::size_t index) const {
    // A stop also answers true, so that waiting workers can report the remaining devices as not
    // started.
    return index < canaries_ || canariesLeft_ == 0 || !stopReason_.empty();
}

void RolloutGate::ended(std::size_t index, const std::string& address, bool ran, bool succeeded) {
    const bool failed = ran && !succeeded;
    if (failed) ++failures_;
    if (index < canaries_) {
        --canariesLeft_;
        if (failed && stopReason_.empty()) stopReason_ = "canary " + address + " failed";
    }
    if (failed && maxFailures_ > 0 && failures_ >= maxFailures_ && stopReason_.empty()) {
        stopReason_ = std::to_string(failures_) + " device(s) failed, the limit";
    }
}

}  // namespace upgrade
