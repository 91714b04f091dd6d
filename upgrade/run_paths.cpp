/*
 * Composes the local paths and timestamps of a run: step logs and the version memory sit under one
 * per-user state directory, while the report gets a bare file name. Only makeRunFolder() creates
 * anything on disk; the other functions return strings built from their arguments, the environment
 * or the user database.
 */
#include "upgrade/run_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace upgrade {

using Clock = std::chrono::system_clock;

namespace {

std::tm localTime(Clock::time_point at) {
    const std::time_t seconds = Clock::to_time_t(at);
    std::tm local{};
    // localtime_r fills the caller's struct; plain localtime may share one static buffer between
    // threads.
    localtime_r(&seconds, &local);
    return local;
}

// "20250307-140509": sorts by time, and fits a file name.
std::string fileStamp(Clock::time_point at) {
    const std::tm local = localTime(at);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    // An unset, empty or relative HOME is passed over for the user database entry, with "/" as the
    // last resort.
    if (home != nullptr && home[0] == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_dir;
    return "/";
}

}  // namespace

std::string isoTime(Clock::time_point at, bool milliseconds) {
    const std::tm local = localTime(at);
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    if (milliseconds) {
        // The remainder keeps only the part within the second: 5042 ms gives ".042".
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            at.time_since_epoch()) % 1000;
        n += std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms.count()));
    }
    // %z gives "+0100"; the extended form wants "+01:00".
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(text + n, sizeof text - n, "%.3s:%.2s", zone, zone + 3);
    return text;
}

namespace {

std::string stateDir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // The base directory spec: a relative path is invalid and is ignored.
    const std::string base =
        state != nullptr && state[0] == '/' ? std::string(state) : homeDir() + "/.local/state";
    return base + "/quelvard-upgrader";
}

}  // namespace

std::string defaultStepLogDir(Clock::time_point at) {
    return stateDir() + "/runs/" + fileStamp(at);
}

std::string makeRunFolder(Clock::time_point at) {
    const std::string first = defaultStepLogDir(at);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(first).parent_path(), error);
    if (error) return "";
    for (int n = 1; n < 1000; ++n) {
        const std::string folder = n == 1 ? first : first + "-" + std::to_string(n);
        // mkdir tests and claims the name in one step, so two runs started in the same second get
        // different folders, the second one ending in "-2". Only EEXIST moves on to the next
        // suffix; another error returns "".
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        if (errno != EEXIST) return "";
    }
    return "";
}

std::string defaultVersionMemoryDir() { return stateDir() + "/before"; }

std::string stepLogName(const std::string& host, const std::string& port) {
    // Host "unit7" gives "unit7.log" on port 21 and "unit7_2121.log" on port 2121, which keeps the
    // logs of two ports apart.
    return (port == "21" ? host : host + "_" + port) + ".log";
}

std::string defaultReportName(Clock::time_point at) {
    return "quelvard-report-" + fileStamp(at) + ".csv";
}

}  // namespace upgrade
