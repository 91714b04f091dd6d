#include "upgrade/fleet.h"

#include "upgrade/work_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "payload/embedded.h"
#include "payload/staging.h"
#include "upgrade/plan.h"

namespace upgrade {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

int parseAddress(const std::string& text, DeviceAddress* out) {
    if (out == nullptr) return 0;
    const std::size_t colon = text.find(':');
    const std::string host = text.substr(0, colon);
    in_addr ignored{};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &ignored) != 1) return 0;
    std::string port = "21";
    if (colon != std::string::npos) {
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return 0;
        for (char c : digits)
            if (c < '0' || c > '9') return 0;
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) return 0;
        port = std::to_string(value);
    }
    out->host = host;
    out->port = port;
    return 1;
}

namespace {

std::tm localTime(Clock::time_point at) {
    const std::time_t seconds = Clock::to_time_t(at);
    std::tm local{};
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
    if (home != nullptr && home[0] == '/') return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_dir;
    return "/";
}

}  // namespace

const char* describe(Result result) {
    switch (result) {
        case Result::Upgraded: return "upgraded";
        case Result::Current: return "current";
        case Result::Failed: return "failed";
        case Result::WouldUpgrade: return "would-upgrade";
        case Result::WouldFinish: return "would-finish";
    }
    return "?";
}

std::string isoTime(Clock::time_point at, bool milliseconds) {
    const std::tm local = localTime(at);
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    if (milliseconds) {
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

std::string defaultStepLogDir(Clock::time_point at) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // The base directory spec: a relative path is invalid and is ignored.
    const std::string base =
        state != nullptr && state[0] == '/' ? std::string(state) : homeDir() + "/.local/state";
    return base + "/quelvard-upgrader/runs/" + fileStamp(at);
}

std::string defaultReportName(Clock::time_point at) {
    return "quelvard-report-" + fileStamp(at) + ".csv";
}

// --- the report -------------------------------------------------------------

namespace {

constexpr const char* kCsvHeader =
    "address,port,generation,result,detail,started,finished,seconds,before,after\n";

// RFC 4180: a field with a comma, a quote or a line break is quoted, its
// quotes doubled.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string csvRow(const DeviceReport& row) {
    const double seconds = std::chrono::duration<double>(row.finished - row.started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", std::max(seconds, 0.0));
    std::string line;
    for (const std::string& field :
         {row.address.host, row.address.port, std::string(generationName(row.generation)),
          std::string(describe(row.result)), row.detail, isoTime(row.started),
          isoTime(row.finished), std::string(duration), row.before, row.after}) {
        if (!line.empty()) line += ',';
        line += csvField(field);
    }
    return line + "\n";
}

// Writes text, flushes it and waits until it is on the disk.
bool writeDurably(std::FILE* file, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return false;
    if (std::fflush(file) != 0) return false;
    return fdatasync(fileno(file)) == 0;
}

}  // namespace

CsvReport::CsvReport(const std::string& path) {
    // Never through a symbolic link planted at the report's name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        ::close(fd);
        return;
    }
    file_.reset(stream);
    if (!writeDurably(file_.get(), kCsvHeader)) file_.reset();
}

int CsvReport::append(const DeviceReport& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return 0;
    return writeDurably(file_.get(), csvRow(row)) ? 1 : 0;
}

int writeCsvReport(const std::string& path, const std::vector<DeviceReport>& rows) {
    CsvReport report(path);
    if (!report.ok()) return 0;
    int all = 1;
    for (const DeviceReport& row : rows)
        if (!report.append(row)) all = 0;
    return all;
}

// --- one device's local files and step log ------------------------------------

namespace {

// A private folder for one engine: the staged upgrader script, the empty
// trigger and reset files, the package and the listing file. Removed with
// everything in it when the object goes.
class DeviceFolder {
public:
    DeviceFolder(const std::string& parent, const DeviceAddress& device) {
        std::string pattern = parent + "/" + device.host + "_" + device.port + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        ok_ = payload::stageItem(file("fwupgrade2"), payload::upgraderScript()) &&
              empty("KESTO_UPGRADE_go") && empty("reset");
    }
    ~DeviceFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    DeviceFolder(const DeviceFolder&) = delete;
    DeviceFolder& operator=(const DeviceFolder&) = delete;

    bool ok() const { return ok_; }
    WorkFiles files() const {
        return {wxString(path_), wxString(file("KESTO_UPGRADE.pkg")),
                wxString(file("listing"))};
    }

private:
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool empty(const std::string& name) const {
        const int fd = ::open(file(name).c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    std::string path_;
    bool ok_ = false;
};

// "<stepLogDir>/<address>.log": a time-stamped line per step, flushed as it
// is written, so a run that is killed leaves every line up to that moment.
class StepLog {
public:
    StepLog(const std::string& dir, const DeviceAddress& device) {
        if (dir.empty()) return;
        const std::string path = dir + "/" + device.text() + ".log";
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return;
        file_.reset(::fdopen(fd, "a"));
        if (!file_) ::close(fd);
    }
    void line(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!file_) return;
        std::fprintf(file_.get(), "%s %s\n", isoTime(Clock::now(), true).c_str(), text.c_str());
        std::fflush(file_.get());
    }

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
};

// Where each phase sits in a device's whole run, in percent. The upload
// and the device's own work have no measure of their own: within a phase
// the share grows with the time spent in it and never reaches its end.
struct Span {
    int from;
    int to;
    double settleSeconds;  // time to half of the span
};

Span spanOf(Phase phase) {
    switch (phase) {
        case Phase::Checking: return {0, 3, 1};
        case Phase::Detecting: return {3, 8, 1};
        case Phase::Staging: return {8, 10, 1};
        case Phase::SendingScript: return {10, 12, 1};
        case Phase::SendingPackage: return {12, 28, 3};
        case Phase::ClearingMarker: return {28, 30, 1};
        case Phase::Triggering: return {30, 31, 1};
        case Phase::WaitingArchive: return {31, 38, 3};
        case Phase::WaitingDone: return {38, 80, 10};
        case Phase::Resetting: return {80, 90, 2};
        case Phase::Finished: return {90, 93, 10};  // restarting, until it is gone
    }
    return {0, 0, 1};
}

// A counted wait restates its line at every look ("Writing firmware... 37
// secs"): the text before the number, or "" for any other line.
std::string counterPrefix(const std::string& line) {
    const std::size_t secs = line.rfind("secs");
    if (secs == std::string::npos || secs + 4 != line.size()) return "";
    const std::size_t number = line.find_last_not_of(" -0123456789", secs - 1);
    return number == std::string::npos ? "" : line.substr(0, number + 1);
}

// Everything one device's engine reports: the step log, and the progress
// handed to the fleet's observer. The engine's job threads trace too, so
// every call takes the lock.
class DeviceTracker : public Observer {
public:
    DeviceTracker(const DeviceAddress& device, FleetObserver& fleet, StepLog& log)
        : device_(device), fleet_(fleet), log_(log) {}

    void phase(Phase phase) override {
        std::lock_guard<std::mutex> lock(mutex_);
        phase_ = phase;
        phaseStart_ = std::chrono::steady_clock::now();
        step_ = phase == Phase::Finished ? "restarting" : describe(phase);
        log_.line(std::string("phase: ") + step_);
        percent_ = std::max(percent_, spanOf(phase).from);
        report();
    }
    void status(const wxString& text) override {
        const std::string line = text.ToStdString();
        std::lock_guard<std::mutex> lock(mutex_);
        // A counted wait restates its status at every look: the first will do.
        const std::string counter = counterPrefix(line);
        if (!counter.empty() && counter == lastStatusCounter_) return;
        lastStatusCounter_ = counter;
        std::string flat = line;
        for (char& c : flat)
            if (c == '\n') c = ' ';
        log_.line("status: " + flat);
    }
    void overall(int percent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The engine's own marks (30 package sent, 80 done seen, 100 reset
        // stored) cover the upgrade alone: 10..90 of the whole run here.
        const int mapped = percent <= 30   ? 10 + percent * 20 / 30
                           : percent <= 80 ? percent
                                           : 80 + (percent - 80) / 2;
        if (mapped > percent_) {
            percent_ = mapped;
            report();
        }
    }
    void activity(int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const Span span = spanOf(phase_);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                       phaseStart_).count();
        const int within = static_cast<int>((span.to - span.from) * t / (t + span.settleSeconds));
        const int now = std::min(span.from + within, span.to - 1);
        if (now > percent_) {
            percent_ = now;
            report();
        }
    }
    void trace(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += text;
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            traceLine(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
    }

    void returned(ReturnStep step) override {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = describe(step);
        log_.line(std::string("restart: ") + step_);
        percent_ = std::max(percent_, step == ReturnStep::Gone   ? 93
                                      : step == ReturnStep::Back ? 96
                                                                 : 100);
        report();
    }

    void note(const std::string& text) { log_.line(text); }
    // The trace's last line, if it ended without a line break.
    void flushTrace() {
        std::lock_guard<std::mutex> lock(mutex_);
        traceLine(pending_);
        pending_.clear();
    }

private:
    void traceLine(const std::string& line) {
        if (line.empty()) return;
        const std::string counter = counterPrefix(line);
        if (counter.empty() || counter != lastTraceCounter_) log_.line("trace: " + line);
        lastTraceCounter_ = counter;
    }
    void report() { fleet_.progress(device_, phase_, step_, percent_); }

    const DeviceAddress device_;
    FleetObserver& fleet_;
    StepLog& log_;
    std::mutex mutex_;
    Phase phase_ = Phase::Checking;
    std::chrono::steady_clock::time_point phaseStart_ = std::chrono::steady_clock::now();
    std::string step_ = describe(Phase::Checking);
    int percent_ = 0;
    std::string lastStatusCounter_;
    std::string pending_;
    std::string lastTraceCounter_;
};

Result dryRunResult(Plan plan) {
    switch (plan) {
        case Plan::Upgrade: return Result::WouldUpgrade;
        case Plan::FinishWritten: return Result::WouldFinish;
        case Plan::Current: return Result::Current;
    }
    return Result::Failed;
}

bool verified(VerifyOutcome outcome) {
    return outcome == VerifyOutcome::Rx350 || outcome == VerifyOutcome::Rx210;
}

// The password as the engine takes it: text in the local code page.
wxString passwordText(const std::string& password) {
    return wxString(password.c_str(), wxConvLibc);
}

class QuietObserver : public Observer {};

}  // namespace

VerifyOutcome verifyDevice(const DeviceAddress& device, const std::string& password,
                           const std::string& workDir, std::string* version) {
    if (version != nullptr) version->clear();
    WorkFolder run("quelvard-run", workDir);
    DeviceFolder folder(run.path(), device);
    if (!folder.ok()) return VerifyOutcome::FolderNotWritable;
    QuietObserver quiet;
    Engine engine(Target{device.host, device.port, passwordText(password)}, folder.files(),
                  kFollowPace, quiet);
    const VerifyOutcome outcome = engine.verify();
    if (version != nullptr) *version = engine.version();
    return outcome;
}

// --- the run --------------------------------------------------------------------

struct FleetRun::Impl {
    Impl(std::vector<DeviceAddress> list, FleetOptions opts, FleetObserver& obs)
        : devices(std::move(list)), options(std::move(opts)), observer(obs) {}

    void worker();
    DeviceReport runDevice(const DeviceAddress& device);
    void end(std::size_t index, DeviceReport row, bool ran);
    DeviceReport failedAtOnce(const DeviceAddress& device, const std::string& why) const {
        DeviceReport row;
        row.address = device;
        row.detail = why;
        row.started = row.finished = Clock::now();
        return row;
    }

    const std::vector<DeviceAddress> devices;
    const FleetOptions options;
    FleetObserver& observer;
    std::string workDir;
    std::unique_ptr<CsvReport> report;

    std::mutex mutex;
    std::condition_variable changed;  // a device ended, or the run was cancelled
    std::size_t next = 0;
    std::size_t canaries = 0;         // the first devices, which go first
    std::size_t canariesLeft = 0;     // of them, not ended yet
    int failures = 0;                 // devices that ran and failed
    std::string stopReason;           // set: no further device starts
    bool cancelled = false;
    bool started = false;
    std::vector<bool> twice;  // a later entry of a device already listed
    std::vector<Engine*> live;
    std::vector<DeviceReport> rows;
};

FleetRun::FleetRun(std::vector<DeviceAddress> devices, FleetOptions options,
                   FleetObserver& observer)
    : impl_(std::make_unique<Impl>(std::move(devices), std::move(options), observer)) {}

FleetRun::~FleetRun() = default;

void FleetRun::cancel() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->cancelled = true;
    for (Engine* engine : impl_->live) engine->cancel();
    impl_->changed.notify_all();
}

std::vector<DeviceReport> FleetRun::run() {
    Impl& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.started) return d.rows;
        d.started = true;
    }
    WorkFolder folder("quelvard-run", d.options.workDir);
    d.workDir = folder.path();
    if (!d.options.stepLogDir.empty()) {
        std::error_code ignored;  // without the folder the run goes on, without step logs
        fs::create_directories(d.options.stepLogDir, ignored);
    }
    if (!d.options.reportPath.empty()) d.report = std::make_unique<CsvReport>(d.options.reportPath);

    d.rows.resize(d.devices.size());
    d.twice.assign(d.devices.size(), false);
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < d.devices.size(); ++i)
        d.twice[i] = !seen.insert({d.devices[i].host, d.devices[i].port}).second;
    d.canaries = std::min<std::size_t>(std::max(d.options.canary, 0), d.devices.size());
    d.canariesLeft = d.canaries;

    const std::size_t workers =
        std::min<std::size_t>(std::max(d.options.parallel, 1), d.devices.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([&d] { d.worker(); });
    for (std::thread& t : threads) t.join();
    d.report.reset();
    return d.rows;
}

void FleetRun::Impl::worker() {
    for (;;) {
        std::size_t index;
        std::string notStarted;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A device after the canaries waits until every canary has ended.
            changed.wait(lock, [this] {
                return next >= devices.size() || next < canaries || canariesLeft == 0 ||
                       cancelled || !stopReason.empty();
            });
            if (next >= devices.size()) return;
            index = next++;
            notStarted = cancelled ? "cancelled" : stopReason;
        }
        const DeviceAddress& device = devices[index];
        if (twice[index]) {
            end(index, failedAtOnce(device, "given twice"), false);
        } else if (!notStarted.empty()) {
            end(index, failedAtOnce(device, "not started: " + notStarted), false);
        } else {
            end(index, runDevice(device), true);
        }
    }
}

void FleetRun::Impl::end(std::size_t index, DeviceReport row, bool ran) {
    if (report) report->append(row);
    {
        std::lock_guard<std::mutex> lock(mutex);
        rows[index] = row;
        const bool failed = ran && !row.succeeded();
        if (failed) ++failures;
        if (index < canaries) {
            --canariesLeft;
            if (failed && stopReason.empty())
                stopReason = "canary " + row.address.text() + " failed";
        }
        if (failed && options.maxFailures > 0 && failures >= options.maxFailures &&
            stopReason.empty()) {
            stopReason = std::to_string(failures) + " device(s) failed, the limit";
        }
    }
    changed.notify_all();
    observer.finished(row);
}

DeviceReport FleetRun::Impl::runDevice(const DeviceAddress& device) {
    DeviceReport row;
    row.address = device;
    row.started = Clock::now();
    StepLog log(options.stepLogDir, device);
    DeviceTracker tracker(device, observer, log);
    tracker.note("start " + device.host + " port " + device.port);

    const auto done = [&](Result result, const std::string& detail) {
        tracker.flushTrace();
        row.result = result;
        row.detail = detail;
        row.finished = Clock::now();
        tracker.note(result == Result::Failed ? "result: failed: " + detail
                                              : std::string("result: ") + describe(result));
        return row;
    };
    const auto fail = [&](const std::string& detail) { return done(Result::Failed, detail); };

    DeviceFolder folder(workDir, device);
    if (!folder.ok()) return fail(describe(VerifyOutcome::FolderNotWritable));
    Engine engine(Target{device.host, device.port, passwordText(options.password)},
                  folder.files(), options.pace, tracker);
    struct Registration {
        Impl& run;
        Engine& engine;
        bool ok;
        Registration(Impl& r, Engine& e) : run(r), engine(e) {
            std::lock_guard<std::mutex> lock(run.mutex);
            ok = !run.cancelled;
            if (ok) run.live.push_back(&engine);
        }
        ~Registration() {
            std::lock_guard<std::mutex> lock(run.mutex);
            run.live.erase(std::remove(run.live.begin(), run.live.end(), &engine), run.live.end());
        }
    } registration(*this, engine);
    if (!registration.ok) return fail("cancelled");

    const VerifyOutcome verifiedAs = engine.verify();
    if (!verified(verifiedAs)) return fail(describe(verifiedAs));
    row.generation = engine.generation();
    row.before = engine.version().empty() ? kNoVersion : engine.version();
    const std::string& carried = carriedVersion(row.generation);
    tracker.note(std::string("generation: ") + generationName(row.generation) + ", version: " +
                 (engine.version().empty() ? "none" : row.before));

    // A device that already runs what would be sent is left alone, unless
    // an upgrade of it is still waiting in "/tmp": a done marker is a
    // firmware written but never started, an archive an installer at work
    // or one that died.
    // The plan reads the version as the engine has it ("" for none).
    const std::string& before = engine.version();
    TmpLook look;
    if (planNeedsTmpLook(before, carried, options.force)) {
        look = engine.lookInTmp();
        if (engine.cancelled()) return fail("cancelled");
        // Only two listings that were read can show that nothing waits.
        if (!look.reached()) return fail("/tmp could not be listed");
        tracker.note(std::string("in /tmp: ") + (look.done == Look::Seen ? "done marker " : "") +
                     (look.archive == Look::Seen ? "archive"
                      : look.done == Look::Seen  ? ""
                                                 : "nothing"));
    }
    const Plan plan = planFor(before, carried, look.done == Look::Seen,
                              look.archive == Look::Seen, options.force);
    if (options.dryRun) return done(dryRunResult(plan), describePlan(plan, before, carried));
    if (plan == Plan::Current) return done(Result::Current, "");

    const UpgradeOutcome upgraded =
        plan == Plan::FinishWritten ? engine.finishWritten() : engine.upgrade(row.generation);
    if (upgraded != UpgradeOutcome::Upgraded) return fail(describe(upgraded));

    std::string running;
    bool runningRead = false;
    const ReturnOutcome back =
        engine.confirmReturn(row.generation, std::max(options.backWithinSeconds, 1) * 1000,
                             carried, &running, &runningRead);
    if (runningRead) row.after = running.empty() ? kNoVersion : running;
    tracker.note(std::string("return: ") + describe(back) +
                 (row.after.empty() ? "" : ", version: " + row.after));
    if (back == ReturnOutcome::WrongVersion)
        return fail("came back running " + (running.empty() ? std::string("no version") : running) +
                    ", not " + carried);
    if (back != ReturnOutcome::Back) return fail(describe(back));
    // This run's done marker, on a device that keeps "/tmp" across a
    // restart, would later read as an upgrade that never got its reset.
    if (!engine.clearDoneMarker()) tracker.note("done marker not removed");
    return done(Result::Upgraded, "");
}

}  // namespace upgrade
