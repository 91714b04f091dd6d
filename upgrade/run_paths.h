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
// Makes the run's own folder: defaultStepLogDir(at), or the first of
// "...-2", "...-3" that did not exist (made with mkdir, so two runs that
// start in the same second never share one). "" when it cannot be made.
std::string makeRunFolder(std::chrono::system_clock::time_point at);
// "$XDG_STATE_HOME/quelvard-upgrader/before": what this PC remembers of
// devices between runs (upgrade/version_memory.h).
std::string defaultVersionMemoryDir();
// A device's step-log name: "A.B.C.D.log", or "A.B.C.D_PORT.log" for a
// port other than 21 (no ':', which FAT and Windows refuse in a name).
std::string stepLogName(const std::string& host, const std::string& port);
// "quelvard-report-<date>-<time>.csv".
std::string defaultReportName(std::chrono::system_clock::time_point at);

}  // namespace upgrade
