/*
 * Gives each Result its fixed word for the trace and the CSV report.
 */
#include "upgrade/device_report.h"

namespace upgrade {

const char* describe(Result result) {
    switch (result) {
        case Result::Upgraded: return "upgraded";
        case Result::Current: return "current";
        case Result::Failed: return "failed";
        case Result::WouldUpgrade: return "would-upgrade";
        case Result::WouldFinish: return "would-finish";
        case Result::Interrupted: return "interrupted";
    }
    // Reached only by a value that matches no enumerator.
    return "?";
}

}  // namespace upgrade
