// When a rollout lets its next device start, as one table: the canaries go
// first and hold the rest back until each has ended, a failed canary or
// the failure limit stops the run with its reason, and only devices that
// ran count as failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upgrade/rollout_gate.h"

namespace {

// "ask": mayDecide(index) must be `may`; "end": the device ended (ran,
// ok). After either, stopReason() must be `stop`.
struct Step {
    // Compared as text when the table runs: "ask" calls mayDecide(), and any other word is taken
    // as "end".
    const char* what;
    std::size_t index;
    bool ran;
    bool ok;
    bool may;
    // Empty means the run has not been stopped.
    const char* stop;
};

// The steps of a case share one gate, so their order matters: each expectation depends on the
// devices that ended before it. A canary count of 0 or less means no canaries, and 0 for
// maxFailures means no limit.
struct GateCase {
    const char* name;
    std::size_t devices;
    int canary;
    int maxFailures;
    std::vector<Step> steps;
};

// ran and ok are only fillers here, since an "ask" step never reads them.
Step ask(std::size_t index, bool may, const char* stop = "") {
    return {"ask", index, false, false, may, stop};
}
// may is a filler: nothing is asked when a device ends.
Step end(std::size_t index, bool ran, bool ok, const char* stop = "") {
    return {"end", index, ran, ok, false, stop};
}

std::string addressOf(std::size_t index) { return "10.0.0." + std::to_string(index + 1); }

TEST(RolloutGate, Table) {
    // With a limit of 2, a failure, a success and a failure stop the run: the success between them
    // does not reset the count. A stop also ends the wait for canaries. After canary 1 fails,
    // mayDecide(2) is true although canary 0 is still running, so a caller has to read
    // stopReason() as well to know that the run is over.
    const GateCase cases[] = {
        {"no canary, no limit: every device at once, failures change nothing", 3, 0, 0,
         {ask(0, true), ask(1, true), end(0, true, false), end(1, true, false), ask(2, true)}},
        {"canaries go first, the rest wait until every canary has ended", 4, 2, 0,
         {ask(0, true), ask(1, true), ask(2, false), end(0, true, true), ask(2, false),
          end(1, true, true), ask(2, true), ask(3, true)}},
        {"a failed canary stops the run at once, before the other canary ends", 4, 2, 0,
         {end(1, true, false, "canary 10.0.0.2 failed"), ask(2, true, "canary 10.0.0.2 failed"),
          end(0, true, true, "canary 10.0.0.2 failed")}},
        {"more canaries than devices: all are canaries", 2, 5, 0,
         {ask(0, true), ask(1, true), end(0, true, false, "canary 10.0.0.1 failed")}},
        {"a negative canary count is none", 2, -3, 0,
         {ask(1, true), end(0, true, false), ask(1, true)}},
        {"a canary that never ran ends its wait without stopping the run", 3, 2, 0,
         {end(0, true, true), ask(2, false), end(1, false, false), ask(2, true)}},
        {"the failure limit stops the run when it is reached", 5, 0, 2,
         {end(0, true, false), ask(1, true), end(1, true, true), end(2, true, false,
                                                                    "2 device(s) failed, the limit"),
          ask(3, true, "2 device(s) failed, the limit")}},
        {"rows that never ran are no failures", 3, 0, 1,
         {end(0, false, false), end(1, false, false), ask(2, true),
          end(2, true, false, "1 device(s) failed, the limit")}},
        {"a failed canary names the canary, not the limit", 3, 1, 1,
         {end(0, true, false, "canary 10.0.0.1 failed")}},
        {"the first reason stays", 4, 0, 1,
         {end(1, true, false, "1 device(s) failed, the limit"),
          end(0, true, false, "1 device(s) failed, the limit")}},
        {"successful canaries let the rest through one after another", 3, 1, 0,
         {ask(1, false), end(0, true, true), ask(1, true), end(1, true, false), ask(2, true)}},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no count or reason carries over.
        upgrade::RolloutGate gate(c.devices, c.canary, c.maxFailures);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + s.what + " " + addressOf(s.index));
            if (std::string(s.what) == "ask") {
                EXPECT_EQ(gate.mayDecide(s.index), s.may);
            } else {
                gate.ended(s.index, addressOf(s.index), s.ran, s.ok);
            }
            // Checked after every step, so a reason that comes too early, changes later or
            // disappears on a mere question is caught at that step.
            EXPECT_EQ(gate.stopReason(), s.stop);
        }
    }
}

}  // namespace
