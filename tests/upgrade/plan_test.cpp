// What a run decides for a verified device, as one table: what it runs,
// what waits in its "/tmp" and --force give the plan, whether the decision
// needs a look in "/tmp" at all, and the words a dry run prints for it.
#include <gtest/gtest.h>

#include <string>

#include "upgrade/plan.h"

namespace {

using upgrade::Plan;

struct PlanCase {
    const char* name;
    std::string before;
    std::string carried;
    bool doneMarker;
    bool archive;
    bool force;
    bool needsLook;
    Plan plan;
    std::string text;
};

TEST(Plan, Table) {
    const std::string carried = "RX350 3.4.2";
    const PlanCase cases[] = {
        {"an older version", "RX350 factory", carried, false, false, false, false, Plan::Upgrade,
         "would upgrade from RX350 factory to RX350 3.4.2"},
        {"no version", "", carried, false, false, false, false, Plan::Upgrade,
         "would upgrade from no version to RX350 3.4.2"},
        {"the carried version, nothing waiting", carried, carried, false, false, false, true,
         Plan::Current, "current"},
        {"the carried version written, never reset", carried, carried, true, false, false, true,
         Plan::FinishWritten, "would finish a written upgrade"},
        // An installer at work, or one that died: its firmware is not known good.
        {"an archive waiting", carried, carried, false, true, false, true, Plan::Upgrade,
         "would upgrade from RX350 3.4.2 to RX350 3.4.2"},
        {"an archive beside a done marker", carried, carried, true, true, false, true,
         Plan::Upgrade, "would upgrade from RX350 3.4.2 to RX350 3.4.2"},
        // Whatever an older device wrote, it is not what this program carries.
        {"a done marker on an older version", "RX350 3.4.1", carried, true, false, false, false,
         Plan::Upgrade, "would upgrade from RX350 3.4.1 to RX350 3.4.2"},
        {"forced on a current device", carried, carried, false, false, true, false, Plan::Upgrade,
         "would upgrade from RX350 3.4.2 to RX350 3.4.2"},
        {"forced on a written one", carried, carried, true, false, true, false, Plan::Upgrade,
         "would upgrade from RX350 3.4.2 to RX350 3.4.2"},
        // Versions are compared as they are read, whole.
        {"another spelling", "rx350 3.4.2", carried, false, false, false, false, Plan::Upgrade,
         "would upgrade from rx350 3.4.2 to RX350 3.4.2"},
        {"a longer version", "RX350 3.4.20", carried, false, false, false, false, Plan::Upgrade,
         "would upgrade from RX350 3.4.20 to RX350 3.4.2"},
        // No version is never the carried one, even when nothing is carried.
        {"nothing read, nothing carried", "", "", false, false, false, false, Plan::Upgrade,
         "would upgrade from no version to "},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(upgrade::planNeedsTmpLook(c.before, c.carried, c.force), c.needsLook);
        const Plan plan = upgrade::planFor(c.before, c.carried, c.doneMarker, c.archive, c.force);
        EXPECT_EQ(plan, c.plan);
        EXPECT_EQ(upgrade::describePlan(plan, c.before, c.carried), c.text);
    }
}

}  // namespace
