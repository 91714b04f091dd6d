// Upgrading many devices in one run, for the command line and the fleet
// window alike: at most N devices at a time, each verified, upgraded and
// checked to have come back (upgrade::Engine, one per device, on worker
// threads), a step log per device and a CSV report that gets each row as
// its device ends. No window: views watch a FleetObserver.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upgrade/engine.h"

namespace upgrade {

struct DeviceAddress {
    std::string host;
    std::string port = "21";
    // "host" or "host:port" as the user typed it.
    std::string text() const { return port == "21" ? host : host + ":" + port; }
};

// Reads "A.B.C.D" or "A.B.C.D:PORT" (dotted IPv4, port 1..65535). 1 on
// success, 0 otherwise (*out unchanged).
int parseAddress(const std::string& text, DeviceAddress* out);

// How a device ended.
enum class Result {
    Upgraded,  // sent, restarted, and proven to run the version sent
    Current,   // already ran the carried version, nothing waiting in "/tmp": nothing done
    Failed,
    // A dry run's plans (FleetOptions::dryRun); a dry run's Current means the same.
    WouldUpgrade,
    WouldFinish,
};
// "upgraded", "current", "failed", "would-upgrade", "would-finish": the report's words.
const char* describe(Result result);

// The report's word for a device that has no version (it refuses
// "/etc/version", or its first line is empty), told apart from "" (not read).
inline constexpr const char* kNoVersion = "-";

// One device's end of a run: one row of the report.
struct DeviceReport {
    DeviceAddress address;
    Generation generation = Generation::Unknown;
    Result result = Result::Failed;
    // Why it failed ("package refused", "came back running X, not Y",
    // "not started: ..."); in a dry run, the plan (describePlan) when it did
    // not fail; empty otherwise.
    std::string detail;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point finished;
    std::string before;  // version read at verification (kNoVersion: it has none; "": not read)
    std::string after;   // version read after the restart (the same words)
    bool succeeded() const { return result != Result::Failed; }
};

struct FleetOptions {
    int parallel = 4;             // devices at a time
    std::string password;         // tried first; the factory password is the fallback. Never written anywhere.
    Pace pace = kFollowPace;
    int backWithinSeconds = 180;  // restart and come back within this
    std::string workDir;          // private folder for staged files and listings (made if missing)
    std::string stepLogDir;       // one "<address>.log" per device, flushed line by line; empty: none
    std::string reportPath;       // CSV report, rows appended as devices end; empty: none
    bool force = false;           // upgrade devices that already run the carried version too
    int canary = 0;               // the first N devices go first; the rest only if all of them succeed
    int maxFailures = 0;          // no device starts once this many have failed; 0: no limit
    // Verify each device and look in its "/tmp" as a run would, then report
    // the plan (upgrade/plan.h) and stop: nothing is stored, nothing restarted.
    bool dryRun = false;
};

// Local time in ISO 8601 with its offset ("2025-03-07T14:05:09+01:00"),
// with milliseconds when asked ("...T14:05:09.250+01:00").
std::string isoTime(std::chrono::system_clock::time_point at, bool milliseconds = false);

// "$XDG_STATE_HOME/quelvard-upgrader/runs/<date>-<time>" (XDG_STATE_HOME
// defaults to ~/.local/state), for a run started at `at`.
std::string defaultStepLogDir(std::chrono::system_clock::time_point at);
// "quelvard-report-<date>-<time>.csv".
std::string defaultReportName(std::chrono::system_clock::time_point at);

// What a run reports; calls come from the run's worker threads, several at
// once: an observer that shows them elsewhere forwards them.
class FleetObserver {
public:
    virtual ~FleetObserver() = default;
    // A device's step changed or moved: its phase, a short text and a
    // percentage of its whole run (0..100). Once the reset request is
    // stored the phase is Phase::Finished and the step follows the restart:
    // "restarting" (90), "gone" (93), "back" (96), "proven" (100).
    virtual void progress(const DeviceAddress&, Phase, const std::string& /*step*/,
                          int /*percent*/) {}
    // A device has ended; its row is already in the report.
    virtual void finished(const DeviceReport&) {}
};

// The CSV report: header "address,port,generation,result,detail,started,
// finished,seconds,before,after"; result describe(Result); times ISO 8601;
// before/after the versions read at verification and after the restart,
// empty when not read. Each row is written and flushed to disk as it comes,
// so a run killed half-way leaves every row that had ended.
class CsvReport {
public:
    // Creates (or truncates) path and writes the header. ok() tells.
    explicit CsvReport(const std::string& path);
    bool ok() const { return file_ != nullptr; }
    // 1 when the row reached the disk, 0 otherwise.
    int append(const DeviceReport& row);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
};

// Rows of a whole report, for a view that saves one at the end.
int writeCsvReport(const std::string& path, const std::vector<DeviceReport>& rows);

// Verification alone (login, generation marker, version), with local files
// of its own in a private folder under workDir that is removed afterwards.
// Safe to call for several devices at once from different threads.
// *version (when given) gets the device's version ("" none).
VerifyOutcome verifyDevice(const DeviceAddress& device, const std::string& password,
                           const std::string& workDir, std::string* version = nullptr);

class FleetRun {
public:
    FleetRun(std::vector<DeviceAddress> devices, FleetOptions options, FleetObserver& observer);
    ~FleetRun();
    FleetRun(const FleetRun&) = delete;
    FleetRun& operator=(const FleetRun&) = delete;

    // Runs every device (at most options.parallel at a time) and returns
    // their rows in the order the devices were given. Call it once; a
    // device given twice is run once, its second entry fails ("given
    // twice"). With options.canary N, the first N devices run first and
    // the others start only when each of them is upgraded or current;
    // with options.maxFailures N, no device starts once N have failed.
    // A device that never starts fails with a detail "not started: <why>".
    // Destroy the run only after run() has returned.
    std::vector<DeviceReport> run();

    // Thread-safe: devices not yet started are reported failed
    // ("not started: cancelled"); running engines are cancelled and store
    // nothing more.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace upgrade
