// A device's row when its run did not end well: what the device was doing
// when it stopped, and what to do next, in one line. The short words of
// each outcome (describe()) stay the first words of the reason, so that a
// reason can still be found by them; the troubleshooting table in the
// README lists them all.
#pragma once

#include <string>

#include "upgrade/engine.h"

namespace upgrade {

// `limit` is Engine::limitWords() ("" when no limit cut the wait): an
// upload cut by a limit stalled, the device refused nothing.
std::string verifyReason(VerifyOutcome outcome, const std::string& limit);
std::string upgradeReason(UpgradeOutcome outcome, const std::string& limit);
// `running`: the version the device came back with, for WrongVersion
// ("" when it has none); `sent` the version sent.
std::string returnReason(ReturnOutcome outcome, const std::string& running,
                         const std::string& sent);

// Where a run was when it was stopped after its installer had started.
enum class StoppedAt {
    Writing,     // the installer unpacks and writes: no restart requested yet
    Restarting,  // the restart was requested: the device restarts on its own
    Finishing,   // only the restart of an earlier upgrade was to be sent
};
// The detail of a Result::Interrupted row.
std::string interruptedReason(StoppedAt where);

// A verified device that only the factory password let in.
inline constexpr const char* kFactoryPasswordWarning =
    "the site password was refused and the factory password got in: set the site password on "
    "the device";

}  // namespace upgrade
