#include "upgrade/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include <wx/filefn.h>

#include "payload/embedded.h"
#include "payload/staging.h"
#include "transfer/ftp_conventions.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/ftp_text.h"

namespace upgrade {

const char* generationName(Generation generation) {
    switch (generation) {
        case Generation::Rx210: return "RX210";
        case Generation::Rx350: return "RX350";
        case Generation::Unknown: break;
    }
    return "";
}

const std::string& carriedVersion(Generation generation) {
    static const std::string none;
    switch (generation) {
        case Generation::Rx210: return payload::firmwareVersion1();
        case Generation::Rx350: return payload::firmwareVersion2();
        case Generation::Unknown: break;
    }
    return none;
}

bool isAllowedPort(const wxString& text) {
    long value = 0;
    return text.ToLong(&value, 10) && value >= 1 && value <= 65535;
}

const char* describe(Phase phase) {
    switch (phase) {
        case Phase::Checking: return "checking login";
        case Phase::Detecting: return "detecting generation";
        case Phase::Staging: return "staging package";
        case Phase::SendingScript: return "sending upgrader";
        case Phase::SendingPackage: return "sending package";
        case Phase::ClearingMarker: return "clearing old marker";
        case Phase::Triggering: return "starting installer";
        case Phase::WaitingArchive: return "waiting for unpacking";
        case Phase::WaitingDone: return "writing firmware";
        case Phase::Resetting: return "sending reset";
        case Phase::Finished: return "finished";
    }
    return "?";
}

const char* describe(VerifyOutcome outcome) {
    switch (outcome) {
        case VerifyOutcome::Rx350: return "RX350";
        case VerifyOutcome::Rx210: return "RX210";
        case VerifyOutcome::NotReachable: return "not reachable";
        case VerifyOutcome::LoginRefused: return "login refused";
        case VerifyOutcome::NoMarker: return "unknown generation";
        case VerifyOutcome::StoppedAnswering: return "stopped answering during the check";
        case VerifyOutcome::SearchFailed: return "search could not start";
        case VerifyOutcome::FolderNotWritable: return "local folder not writable";
        case VerifyOutcome::StagingFailed: return "package could not be staged";
        case VerifyOutcome::Cancelled: return "cancelled";
    }
    return "?";
}

const char* describe(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::Upgraded: return "upgraded";
        case UpgradeOutcome::StagedFileChanged: return "staged files changed";
        case UpgradeOutcome::ScriptRefused: return "upgrader refused";
        case UpgradeOutcome::ChmodRefused: return "upgrader mode refused";
        case UpgradeOutcome::PackageRefused: return "package refused";
        case UpgradeOutcome::MarkerNotCleared: return "old marker not cleared";
        case UpgradeOutcome::NoArchive: return "no archive";
        case UpgradeOutcome::NotFinished: return "not finished";
        case UpgradeOutcome::StoppedAnswering: return "stopped answering";
        case UpgradeOutcome::ResetRefused: return "reset refused";
        case UpgradeOutcome::JobNotStarted: return "job could not start";
        case UpgradeOutcome::Cancelled: return "cancelled";
    }
    return "?";
}

const char* describe(ReturnOutcome outcome) {
    switch (outcome) {
        case ReturnOutcome::Back: return "came back";
        case ReturnOutcome::NeverWentAway: return "did not restart";
        case ReturnOutcome::DidNotComeBack: return "did not come back";
        case ReturnOutcome::WrongGeneration: return "came back as another generation";
        case ReturnOutcome::WrongVersion: return "came back running another version";
        case ReturnOutcome::Unconfirmed: return "came back, but its marker or version could not be read";
        case ReturnOutcome::Cancelled: return "cancelled";
    }
    return "?";
}

const char* describe(ReturnStep step) {
    switch (step) {
        case ReturnStep::Gone: return "gone";
        case ReturnStep::Back: return "back";
        case ReturnStep::Proven: return "proven";
    }
    return "?";
}

namespace {

const wxString kUpgradeError = "Firmware upgrade error!";

// True when a file can be created in dir: the listing and the package need it.
bool folderWritable(const wxString& dir) {
    std::string dir8;
    if (!transfer::toLocal8Bit(dir, &dir8)) return false;
    std::string probe = dir8 + "/.quelvard-write-test-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

// The firmware package of a generation, as the program carries it.
payload::EmbeddedItem packageFor(Generation generation) {
    return generation == Generation::Rx350 ? payload::firmwarePackage2()
                                           : payload::firmwarePackage1();
}

}  // namespace

// The sockets of a login the engine makes itself (not through a job),
// registered for cancel() while they live. Not registered when the engine
// is already cancelled.
class Engine::DirectSockets {
public:
    explicit DirectSockets(Engine& engine, Deadline deadline = kNoDeadline) : engine_(engine) {
        if (deadline != kNoDeadline) sockets.setDeadline(deadline);
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        registered_ = !engine_.cancelled_;
        if (registered_) engine_.checkSockets_ = &sockets;
    }
    ~DirectSockets() {
        if (!registered_) return;
        std::lock_guard<std::mutex> lock(engine_.mutex_);
        engine_.checkSockets_ = nullptr;
    }
    DirectSockets(const DirectSockets&) = delete;
    DirectSockets& operator=(const DirectSockets&) = delete;
    bool registered() const { return registered_; }

    transfer::SocketOwner sockets;

private:
    Engine& engine_;
    bool registered_ = false;
};

Engine::Engine(Target target, WorkFiles files, Pace pace, Observer& observer)
    : target_(std::move(target)), files_(std::move(files)), pace_(pace), observer_(observer) {}

Engine::~Engine() = default;

void Engine::trace(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    observer_.trace(text);
}

void Engine::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (FtpJobThread* job : live_) job->abandon();
    if (checkSockets_ != nullptr) checkSockets_->abandon();
    wake_.notify_all();
}

bool Engine::sleep(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                           [this] { return cancelled_.load(); });
}

void Engine::JobRelease::operator()(FtpJobThread* job) const {
    engine->forget(*job);
    delete job;
}

Engine::Job Engine::newJob(int kind, const wxString& remoteName, int useSystemDir) {
    Job job(new FtpJobThread, JobRelease{this});
    job->PrepareJob(kind);
    job->host = target_.host;
    job->port = target_.port;
    job->password = target_.password;
    job->remoteName = remoteName;
    job->useSystemDir = useSystemDir;
    job->pollPauseMs = pace_.pollPauseMs;
    job->pollAttempts = pace_.pollAttempts;
    job->pauseAfterSeen = pace_.pauseAfterSeen;
    job->listingPath = files_.listingPath;
    job->traceSink = [this](const std::string& text) { observer_.trace(text); };
    job->onEnd = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    };
    return job;
}

bool Engine::start(FtpJobThread& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return false;
    if (!::startJob(job)) return false;
    live_.push_back(&job);
    return true;
}

void Engine::forget(FtpJobThread& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(std::remove(live_.begin(), live_.end(), &job), live_.end());
}

void Engine::wait(FtpJobThread& job, WaitStyle style, Counter* counter) {
    // The first look comes right after the start: a job that has already
    // ended costs no pause, and one that ends during a pause ends it.
    while (job.IsRunning() && !job.ended()) {
        if (style != WaitStyle::Quiet) {
            activity_ = (activity_ + 10) % 100;
            observer_.activity(activity_);
        }
        if (style == WaitStyle::Counted) {
            observer_.status(counter->statusPrefix + wxString::Format("%i", counter->value) +
                             " secs");
            trace(counter->traceFormat, counter->value);
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(std::max(pace_.lookMs, 0)),
                           [&] { return cancelled_.load() || job.ended(); });
        }
        if (style == WaitStyle::Counted) --counter->value;
    }
    if (style != WaitStyle::Quiet) {
        activity_ = 0;
        observer_.activity(0);
    }
}

Look Engine::searchEtc(const wxString& name, Deadline deadline, bool* started) {
    if (started != nullptr) *started = false;
    Job job = newJob(FtpJobThread::kSearchJob, name, 1);
    if (deadline != kNoDeadline) job->limitUntil(deadline);
    if (!start(*job)) return Look::Failed;
    if (started != nullptr) *started = true;
    wait(*job, WaitStyle::Quiet);
    return job->look();
}

VerifyOutcome Engine::verify(bool* usedFactory) {
    if (usedFactory != nullptr) *usedFactory = false;
    generation_ = Generation::Unknown;

    // Direct check: connect, then log in (entered password, then the
    // factory one), within the transfer layer's time limits.
    observer_.phase(Phase::Checking);
    bool factory = false;
    {
        DirectSockets direct(*this);
        if (!direct.registered()) return VerifyOutcome::Cancelled;
        transfer::SocketScope scope(&direct.sockets);

        netbuf* handle = nullptr;
        if (!transfer::ftpConnect(target_.host, target_.port, &handle)) {
            if (cancelled_) return VerifyOutcome::Cancelled;
            trace("Dal controllo connessione assente!\n");
            return VerifyOutcome::NotReachable;
        }
        transfer::FtpConnection connection(handle);
        trace("Passa la connessione!\n");
        bool refused = false;
        if (!transfer::ftpLoginRoot(connection.get(), target_.password, &factory, &refused)) {
            if (cancelled_) return VerifyOutcome::Cancelled;
            // A login whose reply never came: as good as no server at all.
            return refused ? VerifyOutcome::LoginRefused : VerifyOutcome::NotReachable;
        }
        trace("Passa il login!");
    }  // the direct connection is closed before any search starts
    if (usedFactory != nullptr) *usedFactory = factory;

    // The listings and the package are written locally: a folder that
    // cannot take them would make every search look like a miss.
    const wxString listingDir =
        files_.listingPath.empty() ? wxGetCwd() : files_.listingPath.BeforeLast('/');
    if (!folderWritable(listingDir) || !folderWritable(files_.packagePath.BeforeLast('/'))) {
        return VerifyOutcome::FolderNotWritable;
    }

    // Hardware detection: the RX350 marker first, so a device with both
    // markers is an RX350.
    observer_.phase(Phase::Detecting);
    // The second marker is looked for only after a listing that was read
    // and does not name the first: never a guess from the other marker.
    Generation found = Generation::Unknown;
    bool started = false;
    const Look second = searchEtc("KESTO_ZB4410", kNoDeadline, &started);
    if (cancelled_) return VerifyOutcome::Cancelled;
    if (!started) return VerifyOutcome::SearchFailed;
    if (second == Look::Failed) return VerifyOutcome::StoppedAnswering;
    if (second == Look::Seen) {
        found = Generation::Rx350;
    } else {
        const Look first = searchEtc("ethers", kNoDeadline, &started);
        if (cancelled_) return VerifyOutcome::Cancelled;
        if (!started) return VerifyOutcome::SearchFailed;
        if (first == Look::Failed) return VerifyOutcome::StoppedAnswering;
        if (first == Look::Absent) return VerifyOutcome::NoMarker;
        found = Generation::Rx210;
    }

    // What the device runs now: a device that refuses the file has none
    // (""); one whose read could not be had is not known, which ends the
    // check rather than pass for "no version".
    version_.clear();
    const Look version = readVersion(&version_);
    if (cancelled_) return VerifyOutcome::Cancelled;
    if (version == Look::Failed) return VerifyOutcome::StoppedAnswering;

    observer_.phase(Phase::Staging);
    if (!payload::stageItem(files_.packagePath, packageFor(found)))
        return VerifyOutcome::StagingFailed;

    generation_ = found;
    trace("verificato con password %s\n", factory ? "di fabbrica" : "utente");
    return found == Generation::Rx350 ? VerifyOutcome::Rx350 : VerifyOutcome::Rx210;
}

Look Engine::readVersion(std::string* out, Deadline deadline) {
    out->clear();
    Job job = newJob(FtpJobThread::kReadJob, "/etc/version", 0);
    if (deadline != kNoDeadline) job->limitUntil(deadline);
    if (!start(*job)) return Look::Failed;
    wait(*job, WaitStyle::Quiet);
    const Look look = job->look();
    if (look == Look::Seen) *out = payload::firstLine(job->content);
    return look;
}

Look Engine::lookInTmpFor(const wxString& name) {
    Job job = newJob(FtpJobThread::kSearchJob, name, 0);
    // One listing and no pause after it: a single look, not a wait.
    job->pollAttempts = 1;
    job->pollPauseMs = 0;
    job->pauseAfterSeen = false;
    if (!start(*job)) return Look::Failed;
    wait(*job, WaitStyle::Quiet);
    return job->look();
}

TmpLook Engine::lookInTmp() {
    TmpLook look;
    look.done = lookInTmpFor("KESTO_UPGRADE_done");
    if (look.done == Look::Failed || cancelled_) return TmpLook{};
    look.archive = lookInTmpFor("KESTO_UPGRADE.tar");
    if (cancelled_) return TmpLook{};
    return look;
}

int Engine::clearDoneMarker() {
    Job clear = newJob(FtpJobThread::kDeleteJob, "KESTO_UPGRADE_done", 0);
    if (!start(*clear)) return 0;
    wait(*clear, WaitStyle::Quiet);
    return clear->outcome() == JobOutcome::Succeeded ? 1 : 0;
}

UpgradeOutcome Engine::failUpgrade(UpgradeOutcome outcome, const wxString& step) {
    if (outcome == UpgradeOutcome::Cancelled) return outcome;
    observer_.status(step.empty() ? kUpgradeError : kUpgradeError + "\n" + step);
    return outcome;
}

UpgradeOutcome Engine::upgrade(Generation generation) {
    observer_.overall(0);
    activity_ = 0;
    const wxString dir = files_.dir;
    const auto upload = [&](const wxString& name, const wxString& localPath, int useSystemDir) {
        Job job = newJob(FtpJobThread::kUploadJob, name, useSystemDir);
        job->localPath = localPath;
        return job;
    };
    std::string staging8;
    transfer::toLocal8Bit(files_.packagePath, &staging8);
    const auto traceStaging = [&] { trace("Inserisco il firmware -> %s\n", staging8.c_str()); };
    const auto ended = [&](FtpJobThread& job, UpgradeOutcome otherwise) {
        if (cancelled_) return UpgradeOutcome::Cancelled;
        if (job.outcome() == JobOutcome::NotRun) return UpgradeOutcome::JobNotStarted;
        return otherwise;
    };

    // Only what the program carries is ever sent. The device cannot tell a
    // package damaged on this computer from a good one: its installer
    // unpacks what it can and reports its end all the same, and the run
    // would end as "Firmware upgraded!". Checked before anything is sent.
    if (generation == Generation::Rx350 &&
        payload::stagedItemIntact(dir + "/fwupgrade2", payload::upgraderScript()) != 1) {
        // Staged once, when the program starts.
        return failUpgrade(UpgradeOutcome::StagedFileChanged,
                           "The upgrader file on this computer changed; start the tool again");
    }
    if (payload::stagedItemIntact(files_.packagePath, packageFor(generation)) != 1) {
        // Staged by each verification.
        return failUpgrade(UpgradeOutcome::StagedFileChanged,
                           "The firmware package on this computer changed; verify again");
    }

    // The upgrader script, for the second generation only. Anything short
    // of a stored script with its mode set ends the run here: the device's
    // installer must never run a half-sent or non-executable script.
    if (generation == Generation::Rx350) {
        observer_.phase(Phase::SendingScript);
        observer_.status("Sending firmware");
        traceStaging();
        Job script = upload("fwupgrade2", dir + "/fwupgrade2", 1);
        script->transferMode = 'A';
        if (!start(*script)) return failUpgrade(ended(*script, UpgradeOutcome::JobNotStarted), "");
        observer_.status("Sending Upgrader");
        wait(*script, WaitStyle::Activity);
        if (script->outcome() == JobOutcome::ChmodRefused)
            return failUpgrade(ended(*script, UpgradeOutcome::ChmodRefused),
                               "The upgrader's mode was refused");
        if (script->outcome() != JobOutcome::Succeeded)
            return failUpgrade(ended(*script, UpgradeOutcome::ScriptRefused),
                               "The upgrader was not accepted");
    }

    // The firmware package: the trigger follows only a complete one.
    observer_.phase(Phase::SendingPackage);
    trace("FATTO\n\n Invio il Firmware");
    observer_.status("Sending firmware");
    traceStaging();
    {
        Job package = upload("KESTO_UPGRADE.pkg", files_.packagePath, 0);
        if (!start(*package)) return failUpgrade(ended(*package, UpgradeOutcome::JobNotStarted), "");
        wait(*package, WaitStyle::Activity);
        if (package->outcome() != JobOutcome::Succeeded)
            return failUpgrade(ended(*package, UpgradeOutcome::PackageRefused),
                               "The firmware package was not accepted");
    }
    observer_.overall(30);

    // A done marker left by an earlier run that never got its reset would
    // be taken for this run's and reboot the device while it writes.
    observer_.phase(Phase::ClearingMarker);
    {
        Job clear =
            newJob(FtpJobThread::kDeleteJob, "KESTO_UPGRADE_done", 0);
        if (!start(*clear)) return failUpgrade(ended(*clear, UpgradeOutcome::JobNotStarted), "");
        wait(*clear, WaitStyle::Activity);
        if (clear->outcome() == JobOutcome::TransferFailed)
            return failUpgrade(ended(*clear, UpgradeOutcome::MarkerNotCleared),
                               "The device refused to remove an old done marker");
        if (clear->outcome() != JobOutcome::Succeeded)
            return failUpgrade(ended(*clear, UpgradeOutcome::MarkerNotCleared),
                               "The device stopped answering");
    }

    // The trigger starts the installer; it is not waited for (the
    // installer stops the FTP server, which may cut its connection).
    observer_.phase(Phase::Triggering);
    trace("FATTO\n\nInserisco il file go...");
    Job trigger = upload("KESTO_UPGRADE_go", dir + "/KESTO_UPGRADE_go", 0);
    if (!start(*trigger)) return failUpgrade(ended(*trigger, UpgradeOutcome::JobNotStarted), "");
    trace("FATTO\n\nAspetto il trigger...");

    const auto seen = [&](const wxString& name, Counter counter, UpgradeOutcome missed) {
        Job search = newJob(FtpJobThread::kSearchJob, name, 0);
        if (!start(*search)) return ended(*search, UpgradeOutcome::JobNotStarted);
        wait(*search, WaitStyle::Counted, &counter);
        if (search->outcome() == JobOutcome::Succeeded) return UpgradeOutcome::Upgraded;
        // Polls used up: the last listing was read (the file never came),
        // or could not be had (the device no longer answers).
        return ended(*search, search->outcome() == JobOutcome::PollsExhausted
                                  ? missed
                                  : UpgradeOutcome::StoppedAnswering);
    };

    // The device has started unpacking.
    observer_.phase(Phase::WaitingArchive);
    UpgradeOutcome step = seen("KESTO_UPGRADE.tar",
                               {"Sending start command... ",
                                "\nCheck presence KESTO_UPGRADE.tar ... %d  secs", 40},
                               UpgradeOutcome::NoArchive);
    if (step != UpgradeOutcome::Upgraded) return failUpgrade(step, "");
    trigger->abandon();

    // The device has finished writing.
    observer_.phase(Phase::WaitingDone);
    step = seen("KESTO_UPGRADE_done",
                {"Writing firmware... ", "\nWriting firmware... %d  secs", 250},
                UpgradeOutcome::NotFinished);
    if (step != UpgradeOutcome::Upgraded) return failUpgrade(step, "");

    return sendReset();
}

UpgradeOutcome Engine::finishWritten() {
    observer_.overall(80);
    activity_ = 0;
    return sendReset();
}

UpgradeOutcome Engine::sendReset() {
    // The reset request; the device reboots into the new firmware. The
    // upload is not cut short: it ends under the transfer time limits, and
    // success needs it stored.
    observer_.phase(Phase::Resetting);
    observer_.overall(80);
    observer_.status("Sendig reset command");
    trace("FATTO\n\nInvio il reset...");
    Job reset = newJob(FtpJobThread::kUploadJob, "reset", 0);
    reset->localPath = files_.dir + "/reset";
    if (!start(*reset)) {
        if (cancelled_) return UpgradeOutcome::Cancelled;
        return failUpgrade(UpgradeOutcome::JobNotStarted, "");
    }
    observer_.status("Sending reset command");
    sleep(pace_.resetPauseMs);
    wait(*reset, WaitStyle::Quiet);
    if (reset->outcome() != JobOutcome::Succeeded) {
        if (cancelled_) return UpgradeOutcome::Cancelled;
        return failUpgrade(reset->outcome() == JobOutcome::NotRun ? UpgradeOutcome::JobNotStarted
                                                                  : UpgradeOutcome::ResetRefused,
                           "The reset request was not accepted");
    }

    observer_.activity(100);
    observer_.overall(100);
    trace("FATTO");
    observer_.phase(Phase::Finished);
    observer_.status("Firmware upgraded!");
    return UpgradeOutcome::Upgraded;
}

ReturnOutcome Engine::confirmReturn(Generation generation, int withinMs,
                                    const std::string& expected, std::string* running,
                                    bool* runningRead) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(withinMs);
    const wxString marker = generation == Generation::Rx350 ? "KESTO_ZB4410" : "ethers";
    if (running != nullptr) running->clear();
    if (runningRead != nullptr) *runningRead = false;
    // One login, as the direct check makes it: 1 in, 0 refused or no answer.
    // Neither it nor any listing or read below runs past the deadline.
    const auto answers = [&] {
        DirectSockets direct(*this, deadline);
        if (!direct.registered()) return 0;
        transfer::SocketScope scope(&direct.sockets);
        netbuf* handle = nullptr;
        const int in = transfer::ftpOpenLogged(target_.host, target_.port, target_.password,
                                               &handle, nullptr);
        if (in) FtpClose(handle);
        return in;
    };
    const auto late = [&] { return Clock::now() >= deadline; };
    // The next look, never past the deadline.
    const auto pause = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        sleep(static_cast<int>(std::clamp<long long>(left, 0, pace_.lookMs)));
    };

    for (;;) {
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (!answers()) break;
        if (late()) return cancelled_ ? ReturnOutcome::Cancelled : ReturnOutcome::NeverWentAway;
        pause();
    }
    if (cancelled_) return ReturnOutcome::Cancelled;
    observer_.returned(ReturnStep::Gone);

    // Once it logs in again, each round lists "/etc" and reads the version.
    // What the last round could tell decides at the deadline: a marker
    // listed as absent, a version the device refuses, or nothing known.
    bool loggedIn = false;
    ReturnOutcome atDeadline = ReturnOutcome::DidNotComeBack;
    for (;;) {
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (late()) return atDeadline;
        if (answers()) {
            if (!loggedIn) observer_.returned(ReturnStep::Back);
            loggedIn = true;
            std::string now;
            bool read = false;
            atDeadline = roundAfterReturn(marker, expected, deadline, &now, &read);
            if (cancelled_) return ReturnOutcome::Cancelled;
            if (read) {
                if (running != nullptr) *running = now;
                if (runningRead != nullptr) *runningRead = true;
            }
            if (atDeadline == ReturnOutcome::Back) {
                observer_.returned(ReturnStep::Proven);
                return atDeadline;
            }
            // Another version named is an answer; no version yet may be a
            // file system still coming up.
            if (atDeadline == ReturnOutcome::WrongVersion && !now.empty()) return atDeadline;
        }
        if (late()) return atDeadline;
        pause();
    }
}

ReturnOutcome Engine::roundAfterReturn(const wxString& marker, const std::string& expected,
                                       Deadline deadline, std::string* now, bool* read) {
    now->clear();
    *read = false;
    const Look seen = searchEtc(marker, deadline);
    if (seen == Look::Failed) return ReturnOutcome::Unconfirmed;
    if (seen == Look::Absent) return ReturnOutcome::WrongGeneration;
    const Look version = readVersion(now, deadline);
    if (version == Look::Failed) return ReturnOutcome::Unconfirmed;
    *read = true;  // read, or refused: either way the device's answer
    return !now->empty() && *now == expected ? ReturnOutcome::Back : ReturnOutcome::WrongVersion;
}

}  // namespace upgrade
