// The install sequence: the upgrader script, the package, the old marker,
// the trigger, the two waits in "/tmp", and the reset request.
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include <optional>

#include "payload/staging.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/ftp_text.h"
#include "upgrade/device_protocol.h"

namespace upgrade {

namespace {

const wxString kUpgradeError = "Firmware upgrade error!";

}  // namespace

int Engine::clearDoneMarker() {
    Job clear = newJob(FtpJobThread::kDeleteJob, protocol::kDoneMarker, RemoteDir::Tmp);
    if (!start(*clear)) return 0;
    wait(*clear, WaitStyle::Quiet);
    return clear->outcome() == JobOutcome::Succeeded ? 1 : 0;
}

UpgradeOutcome Engine::failUpgrade(UpgradeOutcome outcome, const wxString& step) {
    if (outcome == UpgradeOutcome::Cancelled) return outcome;
    observer_.status(step.empty() ? kUpgradeError : kUpgradeError + "\n" + step);
    return outcome;
}

UpgradeOutcome Engine::failureOf(FtpJobThread& job, UpgradeOutcome otherwise) const {
    if (cancelled_) return UpgradeOutcome::Cancelled;
    if (job.outcome() == JobOutcome::NotRun) return UpgradeOutcome::JobNotStarted;
    return otherwise;
}

void Engine::traceStaging() {
    std::string staging8;
    transfer::toLocal8Bit(files_.packagePath, &staging8);
    trace("Inserisco il firmware -> %s\n", staging8.c_str());
}

UpgradeOutcome Engine::upgrade(Generation generation) {
    limit_ = transfer::LimitReached::None;
    observer_.overall(0);
    activity_ = 0;
    if (const StepFailure failed = checkStagedFiles(generation)) return *failed;
    // The upgrader script, for the second generation only.
    if (generation == Generation::Rx350) {
        if (const StepFailure failed = sendUpgraderScript()) return *failed;
    }
    if (const StepFailure failed = sendPackage()) return *failed;
    observer_.overall(30);
    if (const StepFailure failed = clearOldDoneMarker()) return *failed;

    // The trigger starts the installer; it is not waited for (the
    // installer stops the FTP server, which may cut its connection). It is
    // abandoned once the archive shows the installer at work.
    observer_.phase(Phase::Triggering);
    trace("FATTO\n\nInserisco il file go...");
    Job trigger = newUpload(protocol::kTrigger, files_.dir + "/" + protocol::kTrigger, RemoteDir::Tmp);
    if (!start(*trigger)) return failUpgrade(failureOf(*trigger, UpgradeOutcome::JobNotStarted), "");
    trace("FATTO\n\nAspetto il trigger...");

    // The device has started unpacking.
    observer_.phase(Phase::WaitingArchive);
    if (const StepFailure failed =
            waitForFile(protocol::kArchive,
                        {"Sending start command... ",
                         "\nCheck presence KESTO_UPGRADE.tar ... %d  secs", 40},
                        UpgradeOutcome::NoArchive)) {
        return *failed;
    }
    trigger->abandon();

    // The device has finished writing.
    observer_.phase(Phase::WaitingDone);
    if (const StepFailure failed =
            waitForFile(protocol::kDoneMarker,
                        {"Writing firmware... ", "\nWriting firmware... %d  secs", 250},
                        UpgradeOutcome::NotFinished)) {
        return *failed;
    }

    return sendReset();
}

Engine::StepFailure Engine::checkStagedFiles(Generation generation) {
    // Only what the program carries is ever sent. The device cannot tell a
    // package damaged on this computer from a good one: its installer
    // unpacks what it can and reports its end all the same, and the run
    // would end as "Firmware upgraded!". Checked before anything is sent.
    if (generation == Generation::Rx350 &&
        payload::stagedItemIntact(files_.dir + "/" + protocol::kUpgraderScript,
                                  payload::upgraderScript()) != 1) {
        // Staged once, when the program starts.
        return failUpgrade(UpgradeOutcome::StagedFileChanged,
                           "The upgrader file on this computer changed; start the tool again");
    }
    if (payload::stagedItemIntact(files_.packagePath, packageFor(generation)) != 1) {
        // Staged by each verification.
        return failUpgrade(UpgradeOutcome::StagedFileChanged,
                           "The firmware package on this computer changed; verify again");
    }
    return std::nullopt;
}

Engine::StepFailure Engine::sendUpgraderScript() {
    // Anything short of a stored script with its mode set ends the run
    // here: the device's installer must never run a half-sent or
    // non-executable script.
    observer_.phase(Phase::SendingScript);
    observer_.status("Sending firmware");
    traceStaging();
    Job script = newUpload(protocol::kUpgraderScript,
                           files_.dir + "/" + protocol::kUpgraderScript, RemoteDir::Bin);
    script->transferMode = 'A';
    if (!start(*script)) return failUpgrade(failureOf(*script, UpgradeOutcome::JobNotStarted), "");
    observer_.status("Sending Upgrader");
    wait(*script, WaitStyle::Activity);
    if (script->outcome() == JobOutcome::ChmodRefused)
        return failUpgrade(failureOf(*script, UpgradeOutcome::ChmodRefused),
                           "The upgrader's mode was refused");
    if (script->outcome() != JobOutcome::Succeeded)
        return failUpgrade(failureOf(*script, UpgradeOutcome::ScriptRefused),
                           "The upgrader was not accepted");
    return std::nullopt;
}

Engine::StepFailure Engine::sendPackage() {
    // The firmware package: the trigger follows only a complete one.
    observer_.phase(Phase::SendingPackage);
    trace("FATTO\n\n Invio il Firmware");
    observer_.status("Sending firmware");
    traceStaging();
    Job package = newUpload(protocol::kPackage, files_.packagePath, RemoteDir::Tmp);
    if (!start(*package)) return failUpgrade(failureOf(*package, UpgradeOutcome::JobNotStarted), "");
    wait(*package, WaitStyle::Activity);
    if (package->outcome() != JobOutcome::Succeeded)
        return failUpgrade(failureOf(*package, UpgradeOutcome::PackageRefused),
                           "The firmware package was not accepted");
    return std::nullopt;
}

Engine::StepFailure Engine::clearOldDoneMarker() {
    // A done marker left by an earlier run that never got its reset would
    // be taken for this run's and reboot the device while it writes.
    observer_.phase(Phase::ClearingMarker);
    Job clear = newJob(FtpJobThread::kDeleteJob, protocol::kDoneMarker, RemoteDir::Tmp);
    if (!start(*clear)) return failUpgrade(failureOf(*clear, UpgradeOutcome::JobNotStarted), "");
    wait(*clear, WaitStyle::Activity);
    if (clear->outcome() == JobOutcome::TransferFailed)
        return failUpgrade(failureOf(*clear, UpgradeOutcome::MarkerNotCleared),
                           "The device refused to remove an old done marker");
    if (clear->outcome() != JobOutcome::Succeeded)
        return failUpgrade(failureOf(*clear, UpgradeOutcome::MarkerNotCleared),
                           "The device stopped answering");
    return std::nullopt;
}

Engine::StepFailure Engine::waitForFile(const wxString& name, Counter counter,
                                        UpgradeOutcome missed) {
    Job search = newJob(FtpJobThread::kSearchJob, name, RemoteDir::Tmp);
    if (!start(*search)) return failUpgrade(failureOf(*search, UpgradeOutcome::JobNotStarted), "");
    wait(*search, WaitStyle::Counted, &counter);
    if (search->outcome() == JobOutcome::Succeeded) return std::nullopt;
    // Polls used up: the last listing was read (the file never came), or
    // could not be had (the device no longer answers).
    return failUpgrade(failureOf(*search, search->outcome() == JobOutcome::PollsExhausted
                                              ? missed
                                              : UpgradeOutcome::StoppedAnswering),
                       "");
}

UpgradeOutcome Engine::finishWritten() {
    limit_ = transfer::LimitReached::None;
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
    Job reset = newUpload(protocol::kReset, files_.dir + "/" + protocol::kReset, RemoteDir::Tmp);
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
    return UpgradeOutcome::ResetStored;
}

}  // namespace upgrade
