/*
 * Puts a finished run's reports into words: a JSON document for programs and closing sentences for
 * people. countRows() sorts the rows into Counts, from which upgradeSummary() and dryRunSummary()
 * build their lines, while jsonText() works from the rows directly. Nothing is printed here; every
 * function returns its text and keeps no state.
 */
#include "cli/results.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

#include "text/device_text.h"
#include "upgrade/run_paths.h"

namespace cli {

std::string jsonText(const std::vector<upgrade::DeviceReport>& rows,
                     const std::vector<std::string>& results) {
    // The ordered type writes the keys in the order they are assigned below, not sorted by name.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const upgrade::DeviceReport& row = rows[i];
        const double seconds =
            std::max(std::chrono::duration<double>(row.endedAt - row.started).count(), 0.0);
        nlohmann::ordered_json device;
        device["address"] = row.address.host;
        // The port becomes a JSON number, so it must hold decimal digits: std::stoi throws on a
        // text that does not start with a number.
        device["port"] = std::stoi(row.address.port);
        device["generation"] = upgrade::generationName(row.generation);
        // Paired by index, so results must follow the order of rows; a row beyond its end falls
        // back to describe().
        device["result"] = i < results.size() ? results[i] : upgrade::describe(row.result);
        // A detail may quote a version the device sent.
        device["detail"] = text::escaped(row.detail);
        device["before"] = text::escaped(row.firmwareBefore);
        device["after"] = text::escaped(row.firmwareAfter);
        device["factory_password"] = row.factoryPassword;
        device["never_started"] = row.neverStarted;
        device["started"] = upgrade::isoTime(row.started);
        device["finished"] = upgrade::isoTime(row.endedAt);
        // Rounded to tenths by scaling: 14.72 becomes 147.2, then 147, then 14.7.
        device["seconds"] = std::round(seconds * 10) / 10;
        all.push_back(device);
    }
    // Escaped text is valid UTF-8; replace is only a second guard.
    return all.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// Each row raises one counter, so the counters add up to the number of rows.
Counts countRows(const std::vector<upgrade::DeviceReport>& rows) {
    Counts c;
    for (const upgrade::DeviceReport& row : rows) {
        switch (row.result) {
            case upgrade::Result::Upgraded: ++c.upgraded; break;
            case upgrade::Result::Current: ++c.current; break;
            case upgrade::Result::WouldUpgrade: ++c.wouldUpgrade; break;
            case upgrade::Result::WouldFinish: ++c.wouldFinish; break;
            case upgrade::Result::Interrupted: ++c.interrupted; break;
            // neverStarted matters only for a failed row and moves it from failed to notStarted,
            // so the summaries report it once.
            case upgrade::Result::Failed: ++(row.neverStarted ? c.notStarted : c.failed); break;
        }
    }
    return c;
}

namespace {

std::string n(std::size_t value) { return std::to_string(value); }

// ", 1 interrupted, 2 not started": only when there are some.
std::string stopped(const Counts& c) {
    // Both parts vanish at zero, so a run that was not stopped ends its counts with "failed".
    return (c.interrupted > 0 ? ", " + n(c.interrupted) + " interrupted" : "") +
           (c.notStarted > 0 ? ", " + n(c.notStarted) + " not started" : std::string());
}

}  // namespace

// The total comes from the caller, not from the counts. The wouldUpgrade and wouldFinish counters
// do not appear here; dryRunSummary() reports those.
std::string upgradeSummary(const Counts& c, std::size_t devices, const std::string& report) {
    return n(c.upgraded) + " of " + n(devices) + " device(s) upgraded, " + n(c.current) +
           " current, " + n(c.failed) + " failed" + stopped(c) + "; report: " + report;
}

// Gives no total and leaves out c.upgraded, since a dry run stores nothing.
std::string dryRunSummary(const Counts& c, const std::string& report) {
    return n(c.wouldUpgrade) + " would be upgraded, " + n(c.wouldFinish) +
           " would finish a written upgrade, " + n(c.current) + " current, " + n(c.failed) +
           " failed" + stopped(c) + "; nothing was stored; report: " + report;
}

// Puts the number into the sentence as given, zero included, so whether there is anything to warn
// about is the caller's decision.
std::string interruptedNotice(std::size_t interrupted) {
    return n(interrupted) +
           " device(s) still writing their firmware or restarting: do not switch them off; run "
           "the same command again to finish them";
}

}  // namespace cli
