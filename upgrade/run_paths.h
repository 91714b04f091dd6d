// Where a rollout writes by default, and the time stamps it writes.
#pragma once

#include <chrono>
#include <string>

namespace upgrade {

// Local time in ISO 8601 with its offset ("2025-03-07T14:05:09+01:00"),
// with milliseconds when asked ("...T14:05:09.250+01:00").
std::string isoTime(std::chrono::system_clock::time_point at, bool milliseconds = false);

// "$XDG_STATE_HOME/quelvard-upgrader/runs/<date>-<time>" (XDG_STATE_HOME
// defaults to ~/.local/state), for a run started at `at`.
std::string defaultStepLogDir(std::chrono::system_clock::time_point at);
// "quelvard-report-<date>-<time>.csv".
std::string defaultReportName(std::chrono::system_clock::time_point at);

}  // namespace upgrade
