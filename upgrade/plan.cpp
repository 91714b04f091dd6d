/*
 * Compares the version a device runs with the one the program carries and, when they match, lets
 * what lies in "/tmp" choose between upgrading, finishing and doing nothing.
 */
#include "upgrade/plan.h"

namespace upgrade {

bool planNeedsTmpLook(const std::string& before, const std::string& carried, bool force) {
    return !force && !before.empty() && before == carried;
}

Plan planFor(const std::string& before, const std::string& carried, bool doneMarker, bool archive,
             bool force) {
    // An archive outranks the done marker: with equal versions and both listed, the plan is
    // Upgrade, not FinishWritten.
    if (!planNeedsTmpLook(before, carried, force) || archive) return Plan::Upgrade;
    return doneMarker ? Plan::FinishWritten : Plan::Current;
}

std::string describePlan(Plan plan, const std::string& before, const std::string& carried) {
    switch (plan) {
        case Plan::Upgrade:
            return "would upgrade from " + (before.empty() ? std::string("no version") : before) +
                   " to " + carried;
        case Plan::FinishWritten: return "would finish a written upgrade";
        case Plan::Current: return "current";
    }
    return "?";
}

}  // namespace upgrade
