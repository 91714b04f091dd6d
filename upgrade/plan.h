// What a run does with one device once it is verified: the decision alone,
// with no device and no engine, so that a run and a dry run decide alike.
#pragma once

#include <string>

namespace upgrade {

enum class Plan {
    Upgrade,        // the whole sequence
    FinishWritten,  // only the reset: the carried firmware is written, never started
    Current,        // nothing: it runs the carried version and nothing waits in "/tmp"
};

// Whether the decision needs a look in the device's "/tmp": only for a
// device that already runs the carried version, unless forced.
bool planNeedsTmpLook(const std::string& before, const std::string& carried, bool force);

// before: the version the device runs ("" none); carried: the version the
// program sends; doneMarker/archive: what the look in "/tmp" found (false
// when no look was needed). A device without a version, or one that runs
// another, is upgraded; so is one with an archive in "/tmp" (an installer
// at work, or one that died), and every device when forced.
Plan planFor(const std::string& before, const std::string& carried, bool doneMarker, bool archive,
             bool force);

// "would upgrade from X to Y" (X "no version" when the device has none),
// "would finish a written upgrade" or "current".
std::string describePlan(Plan plan, const std::string& before, const std::string& carried);

}  // namespace upgrade
