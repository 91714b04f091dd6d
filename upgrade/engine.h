// The upgrade engine: verification and the upgrade sequence for one device,
// free of any window. A view (the dialog, the command line, the fleet
// window) builds an Engine for a target, calls verify() and upgrade() on a
// thread of its own (both block until the step is over) and shows what the
// engine reports to its Observer. cancel() may be called from any thread.
//
// How fast the engine looks at its jobs and polls the device, and how long
// each wait may last as a whole, are an input (RunLimits, run_limits.h):
// the dialog passes the pace it has always had, other views follow the
// device as fast as it allows.
//
// Every step of a device's run is a transition of one state machine
// (DeviceState); each names the evidence it rests on, which the engine
// reports (Observer::evidence) and keeps (evidence()).
#pragma once

#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/look.h"
#include "transfer/socket_limits.h"
#include "upgrade/run_limits.h"

class FtpJobThread;

namespace upgrade {

enum class Generation { Unknown, Rx210, Rx350 };

// "RX210", "RX350" or "" for Unknown.
const char* generationName(Generation generation);

// The firmware version the program carries for a generation (the first
// line of etc/version in its package); "" for Unknown.
const std::string& carriedVersion(Generation generation);

struct Target {
    wxString host;
    wxString port;      // as typed: checked with isAllowedPort() first
    wxString password;  // tried first; the factory password is the fallback
};

// A whole-text base-10 number from 1 to 65535. Leading blanks and a sign
// are accepted, trailing characters and overflow are not.
bool isAllowedPort(const wxString& text);

// Local files of one engine.
struct WorkFiles {
    wxString dir;          // holds "fwupgrade2", "KESTO_UPGRADE_go" and "reset"
    wxString packagePath;  // where verification stages the firmware package
    wxString listingPath;  // file for the listings; empty: the tool's fixed name in the current directory
};

enum class Phase {
    Checking,        // direct login check
    Detecting,       // marker searches in "/etc"
    Staging,         // writing the chosen package locally
    SendingScript,
    SendingPackage,
    ClearingMarker,  // removing a done marker left by an earlier run
    Triggering,
    WaitingArchive,  // the device has not started unpacking yet
    WaitingDone,     // the device writes its flash
    Resetting,
    Finished,
};
const char* describe(Phase phase);

// Where a device's run stands, from what the engine itself has seen. Each
// transition is allowed from the states listed in engine.cpp (kTransitions)
// and names its evidence.
enum class DeviceState {
    Unverified,
    Verified,       // root login, generation marker listed, version read
    ScriptSent,     // the upgrader stored in /bin with its mode (RX350)
    PackageSent,    // the package stored, the server's final reply confirming it
    MarkerCleared,  // no done marker in /tmp: deleted, or listed as absent
    Triggered,      // the trigger stored: the installer runs
    Unpacking,      // the archive listed in /tmp
    Written,        // the done marker listed in /tmp (made by this run's installer,
                    // or, for finishWritten(), left by an earlier one with the version sent)
    ResetStored,    // the reset request stored
    Gone,           // no connection or no greeting: the device is restarting
    Back,           // root login works again
    Restarted,      // /tmp listed without the reset request, marker and version sent listed and read
    Failed,
};
const char* describe(DeviceState state);

// One transition: the state reached and what showed it.
struct Evidence {
    DeviceState state;
    std::string seen;
};

enum class VerifyOutcome {
    Rx350,
    Rx210,
    NotReachable,       // nothing answered as an FTP server
    LoginRefused,       // both passwords refused
    NoMarker,           // both listings of "/etc" were read: neither generation marker
    StoppedAnswering,   // a listing of "/etc" or the version read could not be had: nothing is known
    SearchFailed,       // a marker search could not start
    FolderNotWritable,  // the working folder cannot hold the listing or the package
    StagingFailed,      // the package could not be written
    Cancelled,
};
const char* describe(VerifyOutcome outcome);

enum class UpgradeOutcome {
    ResetStored,       // finished unpacking and the reset request was stored ("upgraded")
    StagedFileChanged, // a staged file is no longer what the program carries: nothing sent
    ScriptRefused,     // upgrader script not stored
    ChmodRefused,      // upgrader script stored, its mode refused
    PackageRefused,    // package not stored (refused, cut, timed out)
    MarkerNotCleared,  // an old done marker is still there, or its removal could not be checked
    NoArchive,         // every listing was read: the device never started unpacking
    NotFinished,       // every listing was read: the device never reported the end of its work
    StoppedAnswering,  // the last listing of a wait could not be had: the device stopped answering
    TriggerRefused,    // the device refused to store the trigger: the installer never started
    ResetRefused,      // the reset request could not be stored
    JobNotStarted,     // a worker thread could not be started
    Cancelled,
};
const char* describe(UpgradeOutcome outcome);

enum class ReturnOutcome {
    Proven,          // went away, came back without the reset request in /tmp, with its marker and the version sent
    NeverWentAway,   // answered (a greeting at least) at every look until the deadline: it did not restart
    ResetNotTaken,   // went away and came back, but /tmp still lists the reset request: it did not restart
    DidNotComeBack,  // went away and did not answer again in time
    WrongGeneration, // came back; "/etc" was listed and its generation's marker is not in it
    WrongVersion,    // came back; "/etc/version" was read and names another version (or it has none)
    Unconfirmed,     // logs in again, but no round could read its marker or version in time
    Cancelled,
};
const char* describe(ReturnOutcome outcome);

// The steps of a restart that confirmReturn() has seen, in order.
enum class ReturnStep {
    Gone,       // the device stopped answering: it restarts
    Answering,  // root login works again ("back")
    Proven,     // the reset request gone from /tmp, its marker and the version sent there
};
const char* describe(ReturnStep step);

// What an earlier upgrade left in the device's "/tmp" (one listing each).
struct TmpLeftovers {
    Look done = Look::Failed;     // "KESTO_UPGRADE_done": written, never reset
    Look archive = Look::Failed;  // "KESTO_UPGRADE.tar": an installer unpacking, or one that died
    // Both listings were read: only then does "not seen" mean "not there".
    bool reached() const { return done != Look::Failed && archive != Look::Failed; }
};

// Where an upgrade stands, as values: a view makes its own words and
// gauges from them (the dialog's texts live in app/).
struct Progress {
    Phase phase = Phase::Checking;
    // The sequence's own marks: 0 at its start, 30 once the package is
    // stored, 80 once the firmware is written, 100 once the reset is stored.
    int percent = 0;
    // A waiting step's beat, 0..90 in steps of 10 at every look; 0 when the
    // wait ends, 100 once the reset is stored.
    int beat = 0;
    // The phase's upload job is running ("Sending Upgrader", the reset).
    bool uploading = false;
    // A wait in /tmp (WaitingArchive, WaitingDone): whole seconds since it
    // began and to its deadline; -1 in every other step.
    int secondsWaited = -1;
    int secondsLeft = -1;
};

// Which step an upgrade stopped at, for a view's own words.
enum class FailedStep {
    Unnamed,          // the outcome says it all
    UpgraderChanged,  // the staged upgrader is not what the program carries
    PackageChanged,   // the staged package is not what the program carries
    UpgraderMode,     // the upgrader's mode was refused
    Upgrader,         // the upgrader was not stored
    Package,          // the package was not stored
    MarkerRefused,    // the device refused to remove an old done marker
    MarkerUnanswered, // the old marker's removal could not be checked
    Trigger,          // the device refused the trigger
    Reset,            // the reset request was not stored
};

// What the engine reports. Every call comes from the thread that runs
// verify() or upgrade(); a view that shows it elsewhere forwards it.
class Observer {
public:
    virtual ~Observer() = default;
    virtual void phase(Phase) {}
    // The upgrade moved: at each step's start, at every look of a wait.
    virtual void progress(const Progress&) {}
    // upgrade() or finishWritten() ends with this failure (not when cancelled).
    virtual void upgradeFailed(UpgradeOutcome, FailedStep) {}
    // Trace text exactly as the tool prints it, line ends included.
    virtual void trace(const std::string&) {}
    // The run moved to another state, on this evidence.
    virtual void evidence(const Evidence&) {}
    // confirmReturn() saw the next step of the restart.
    virtual void returned(ReturnStep) {}
};

class Engine {
public:
    Engine(Target target, WorkFiles files, RunLimits limits, Observer& observer);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Login check, generation marker, the device's version, staging of the
    // matching package. *usedFactory (when given) tells whether the factory
    // password got in.
    VerifyOutcome verify(bool* usedFactory = nullptr);
    Generation generation() const { return generation_; }
    // The first line of the device's "/etc/version" as a successful
    // verify() read it; "" when the device has none (it refuses the file,
    // or its first line is empty): "no version". A read that could not be
    // had fails verify() (StoppedAnswering) instead.
    const std::string& firmwareVersion() const { return firmware_; }

    // Where the run stands, and every transition so far with its evidence.
    DeviceState state() const { return state_; }
    const std::vector<Evidence>& evidence() const { return evidence_; }

    // One listing of "/tmp" each for the two files an unfinished upgrade
    // leaves; stores nothing. The second is not tried once the first failed.
    TmpLeftovers inspectTmp();

    // For a device that finished writing the firmware it was sent but never
    // got its reset: stores only the reset request (as the last step of
    // upgrade()), so that it restarts into what it wrote.
    UpgradeOutcome finishWritten();

    // Removes "/tmp/KESTO_UPGRADE_done" (a missing one is fine): a device
    // that keeps "/tmp" across its restart would otherwise show a proven
    // upgrade as one that never got its reset. 1 when the marker is gone
    // (deleted, or a listing shows it absent after a refusal), 0 otherwise.
    int clearDoneMarker();

    // The whole sequence for a device of that generation, whose package
    // verification staged. Sends the upgrader script for an RX350 only.
    UpgradeOutcome upgrade(Generation generation);

    // After the reset request was stored: proves the restart within withinMs
    // (one deadline: no login, listing or read runs past it). The proof, in
    // order: the device stops answering at the connection level (no
    // connection, or no greeting; a refused login is an answer), then root
    // login works again, then a listing of "/tmp" that was read does not
    // name the reset request (the device's reset program removes it before
    // it reboots), then the marker of its generation is listed in "/etc"
    // and its "/etc/version" says `expected`. Looks every limits.tickMs;
    // stores nothing. A look that could not be had, a marker or version not
    // there yet, or the reset request still listed, is looked at again until
    // the deadline; only a version read that names another one ends the
    // wait early. *running (when given) gets the version the device came
    // back with ("" when it has none or it was not read; *runningRead tells
    // which).
    ReturnOutcome confirmReturn(Generation generation, int withinMs, const std::string& expected,
                                std::string* running = nullptr, bool* runningRead = nullptr);
    // The same, with the limits' backWithinMs.
    ReturnOutcome confirmReturn(Generation generation, const std::string& expected,
                                std::string* running = nullptr, bool* runningRead = nullptr) {
        return confirmReturn(generation, limits_.backWithinMs, expected, running, runningRead);
    }

    // The last limit that cut a wait of the latest verify(), upgrade(),
    // finishWritten(), inspectTmp() or confirmReturn() (None: none did): what
    // a failure report names.
    transfer::LimitReached limitReached() const { return limit_; }
    // The same in words: the wait whose deadline ran out, or the socket
    // limit that cut a look ("" when none did).
    std::string limitWords() const {
        return waitWords_.empty() ? transfer::describe(limit_, limits_.ftp) : waitWords_;
    }

    // Thread-safe: running jobs are abandoned, nothing more is stored, and
    // verify()/upgrade()/confirmReturn() return Cancelled promptly.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    // Quiet: nothing reported; Activity: the beat at every look; Counted:
    // the beat and the seconds of a wait in /tmp.
    enum class WaitStyle { Quiet, Activity, Counted };

    // A job of this engine: leaves cancel()'s list before it is destroyed
    // (which abandons it if it still runs, and joins its thread).
    struct JobRelease {
        Engine* engine;
        void operator()(FtpJobThread* job) const;
    };
    using Job = std::unique_ptr<FtpJobThread, JobRelease>;

    // Where a job's remote name is: in "/tmp", in "/bin" (an upload, its
    // mode then set to 755), in "/etc" (a search: one look, no polling), or
    // a full path of its own (a read).
    enum class RemoteDir { Tmp, Bin, Etc, FullPath };
    Job newJob(int kind, const wxString& remoteName, RemoteDir dir);
    Job newUpload(const wxString& remoteName, const wxString& localPath, RemoteDir dir);
    // A job's or a login's sockets may not outlive this (none: no cap).
    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline kNoDeadline{};
    // Starts the job and registers it for cancel(); false when it cannot run.
    bool start(FtpJobThread& job);
    void forget(FtpJobThread& job);
    // Until the job ends (or `watch`, when given, ends too: the trigger
    // beside the archive wait), or the deadline passes: then the job is
    // abandoned.
    void wait(FtpJobThread& job, WaitStyle style, const FtpJobThread* watch = nullptr,
              Deadline deadline = kNoDeadline);
    // Sleeps ms; false at once when cancelled.
    bool sleep(int ms);
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Sets the error status (with the step on a second line when given)
    // unless cancelled; returns outcome.
    UpgradeOutcome failUpgrade(UpgradeOutcome outcome, FailedStep step = FailedStep::Unnamed);
    // Tells the observer where the upgrade stands now.
    void report();
    // A new phase: told to the observer, then where the upgrade stands.
    void enterPhase(Phase phase);
    Progress progress_;
    std::chrono::steady_clock::time_point countedSince_{};  // the current wait in /tmp began
    // A job that did not do its part: Cancelled, JobNotStarted when it never
    // ran, `otherwise` when it ran.
    UpgradeOutcome failureOf(FtpJobThread& job, UpgradeOutcome otherwise) const;
    void traceStaging();
    // The steps of upgrade(): nothing once done; else the outcome, its
    // status already reported.
    using StepFailure = std::optional<UpgradeOutcome>;
    StepFailure checkStagedFiles(Generation generation);
    StepFailure sendUpgraderScript();
    StepFailure sendPackage();
    StepFailure clearOldDoneMarker();
    // Polls "/tmp" until one of names appears (*seen tells which), within
    // one deadline of limits.waitMs, its seconds reported at every look;
    // `missed` when the last listing was read and none of them came. With a
    // trigger, its refusal ends the wait at once.
    StepFailure waitForFile(const std::vector<wxString>& names, UpgradeOutcome missed,
                            FtpJobThread* trigger, wxString* seen);
    // One look in "/etc" for name (Failed also when the job could not
    // start; *started tells).
    Look searchEtc(const wxString& name, Deadline deadline = kNoDeadline,
                   bool* started = nullptr);
    // One look in "/tmp" for name, not past the deadline.
    Look listTmpOnce(const wxString& name, Deadline deadline = kNoDeadline);
    // The first line of "/etc/version": Seen (*out, maybe ""), Absent (the
    // device refuses the file; *out ""), Failed (no connection, a cut or
    // late read, or the job could not start).
    Look readFirmwareVersion(std::string* out, Deadline deadline = kNoDeadline);
    UpgradeOutcome sendReset();
    // confirmReturn()'s parts. One connection and login, as the direct
    // check makes them, not past the deadline.
    enum class Presence {
        In,        // root login accepted
        Answering, // a greeting came, but no login (refused, busy, no reply to it)
        Gone,      // no connection, or no byte of a greeting
    };
    Presence probe(Deadline deadline);
    // The next tick, never past the deadline.
    void pauseBefore(Deadline deadline);
    // Until the device stops answering at the connection level: nothing
    // then, or how the check ended (NeverWentAway, Cancelled).
    std::optional<ReturnOutcome> waitUntilGone(Deadline deadline);
    // Until it answers without the reset request, with its marker and the
    // expected version, or the deadline.
    ReturnOutcome waitUntilProven(const wxString& marker, const std::string& expected,
                                  Deadline deadline, std::string* running, bool* runningRead);
    // One round of confirmReturn() once the device logs in again: "/tmp"
    // listed without the reset request, its marker listed, then its version
    // read (*now; *read when the device answered).
    ReturnOutcome roundAfterReturn(const wxString& marker, const std::string& expected,
                                   Deadline deadline, std::string* now, bool* read);

    Target target_;
    WorkFiles files_;
    RunLimits limits_;
    Observer& observer_;
    Generation generation_ = Generation::Unknown;
    std::string firmware_;  // the first line of "/etc/version"
    DeviceState state_ = DeviceState::Unverified;
    std::vector<Evidence> evidence_;
    // Moves the run to `next` on what was seen; a transition the machine
    // does not allow is a fault of the engine's own (asserted in tests,
    // recorded as Failed).
    void enter(DeviceState next, const std::string& seen);
    transfer::LimitReached limit_ = transfer::LimitReached::None;
    std::string waitWords_;
    // Notes the limit that cut a wait on this thread (the direct logins).
    void noteLimit();

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<FtpJobThread*> live_;  // started jobs, owned by the running step
    transfer::SocketOwner* checkSockets_ = nullptr;  // a direct login's, while it runs
    class DirectSockets;
};

}  // namespace upgrade
