// The install sequence: the upgrader script, the package, the old marker,
// the trigger, the two waits in "/tmp", and the reset request.
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "payload/staging.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/ftp_text.h"
#include "upgrade/device_protocol.h"

namespace upgrade {

int Engine::clearDoneMarker() {
    Job clear = newJob(FtpJobThread::kDeleteJob, protocol::kDoneMarker, RemoteDir::Tmp);
    if (!start(*clear)) return 0;
    wait(*clear, WaitStyle::Quiet);
    return clear->outcome() == JobOutcome::Succeeded ? 1 : 0;
}

UpgradeOutcome Engine::failUpgrade(UpgradeOutcome outcome, FailedStep step) {
    if (outcome == UpgradeOutcome::Cancelled) return outcome;
    observer_.upgradeFailed(outcome, step);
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
    waitWords_.clear();
    progress_ = Progress{};
    progress_.phase = Phase::SendingScript;
    if (const StepFailure failed = checkStagedFiles(generation)) return *failed;
    // The upgrader script, for the second generation only.
    if (generation == Generation::Rx350) {
        if (const StepFailure failed = sendUpgraderScript()) return *failed;
    }
    if (const StepFailure failed = sendPackage()) return *failed;
    progress_.percent = 30;
    report();
    if (const StepFailure failed = clearOldDoneMarker()) return *failed;

    // The trigger starts the installer. Its upload is watched beside the
    // archive wait, not waited for: the installer stops the FTP server,
    // which may cut the trigger's connection before its reply. A refusal
    // (the device's 5xx) ends the run at once; a cut says nothing.
    enterPhase(Phase::Triggering);
    trace("FATTO\n\nInserisco il file go...");
    Job trigger = newUpload(protocol::kTrigger, files_.dir + "/" + protocol::kTrigger, RemoteDir::Tmp);
    if (!start(*trigger)) return failUpgrade(failureOf(*trigger, UpgradeOutcome::JobNotStarted));
    trace("FATTO\n\nAspetto il trigger...");

    // The device has started unpacking, or (a fast one) already finished:
    // the done marker was proven absent before the trigger, so one listed
    // now was made by this run's installer.
    enterPhase(Phase::WaitingArchive);
    wxString seen;
    if (const StepFailure failed = waitForFile({protocol::kArchive, protocol::kDoneMarker},
                                               UpgradeOutcome::NoArchive, trigger.get(), &seen)) {
        return *failed;
    }
    if (trigger->ended() && trigger->outcome() == JobOutcome::Succeeded) {
        enter(DeviceState::Triggered, "trigger stored (226)");
    } else {
        enter(DeviceState::Triggered, "trigger sent; its reply cut by the installer");
    }
    trigger->abandon();

    if (seen == protocol::kDoneMarker) {
        enter(DeviceState::Written,
              std::string("listed in /tmp: ") + protocol::kDoneMarker + " (unpacked between two looks)");
    } else {
        enter(DeviceState::Unpacking, std::string("listed in /tmp: ") + protocol::kArchive);
        // The device has finished writing.
        enterPhase(Phase::WaitingDone);
        if (const StepFailure failed = waitForFile({protocol::kDoneMarker},
                                                   UpgradeOutcome::NotFinished, nullptr, &seen)) {
            return *failed;
        }
        enter(DeviceState::Written, std::string("listed in /tmp: ") + protocol::kDoneMarker);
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
        return failUpgrade(UpgradeOutcome::StagedFileChanged, FailedStep::UpgraderChanged);
    }
    if (payload::stagedItemIntact(files_.packagePath, packageFor(generation)) != 1) {
        // Staged by each verification.
        return failUpgrade(UpgradeOutcome::StagedFileChanged, FailedStep::PackageChanged);
    }
    return std::nullopt;
}

Engine::StepFailure Engine::sendUpgraderScript() {
    // Anything short of a stored script with its mode set ends the run
    // here: the device's installer must never run a half-sent or
    // non-executable script.
    enterPhase(Phase::SendingScript);
    traceStaging();
    Job script = newUpload(protocol::kUpgraderScript,
                           files_.dir + "/" + protocol::kUpgraderScript, RemoteDir::Bin);
    script->transferMode = 'A';
    if (!start(*script)) return failUpgrade(failureOf(*script, UpgradeOutcome::JobNotStarted));
    progress_.uploading = true;
    report();
    wait(*script, WaitStyle::Activity);
    if (script->outcome() == JobOutcome::ChmodRefused)
        return failUpgrade(failureOf(*script, UpgradeOutcome::ChmodRefused),
                           FailedStep::UpgraderMode);
    if (script->outcome() != JobOutcome::Succeeded)
        return failUpgrade(failureOf(*script, UpgradeOutcome::ScriptRefused), FailedStep::Upgrader);
    enter(DeviceState::ScriptSent, "/bin/fwupgrade2 stored (226), SITE CHMOD 755 accepted");
    return std::nullopt;
}

Engine::StepFailure Engine::sendPackage() {
    // The firmware package: the trigger follows only a complete one.
    enterPhase(Phase::SendingPackage);
    trace("FATTO\n\n Invio il Firmware");
    traceStaging();
    Job package = newUpload(protocol::kPackage, files_.packagePath, RemoteDir::Tmp);
    if (!start(*package)) return failUpgrade(failureOf(*package, UpgradeOutcome::JobNotStarted));
    progress_.uploading = true;
    wait(*package, WaitStyle::Activity);
    if (package->outcome() != JobOutcome::Succeeded)
        return failUpgrade(failureOf(*package, UpgradeOutcome::PackageRefused), FailedStep::Package);
    enter(DeviceState::PackageSent, "/tmp/KESTO_UPGRADE.pkg stored (226)");
    return std::nullopt;
}

Engine::StepFailure Engine::clearOldDoneMarker() {
    // A done marker left by an earlier run that never got its reset would
    // be taken for this run's and reboot the device while it writes.
    enterPhase(Phase::ClearingMarker);
    Job clear = newJob(FtpJobThread::kDeleteJob, protocol::kDoneMarker, RemoteDir::Tmp);
    if (!start(*clear)) return failUpgrade(failureOf(*clear, UpgradeOutcome::JobNotStarted));
    wait(*clear, WaitStyle::Activity);
    if (clear->outcome() == JobOutcome::TransferFailed)
        return failUpgrade(failureOf(*clear, UpgradeOutcome::MarkerNotCleared),
                           FailedStep::MarkerRefused);
    if (clear->outcome() != JobOutcome::Succeeded)
        return failUpgrade(failureOf(*clear, UpgradeOutcome::MarkerNotCleared),
                           FailedStep::MarkerUnanswered);
    enter(DeviceState::MarkerCleared, "DELE /tmp/KESTO_UPGRADE_done accepted, or refused and not listed");
    return std::nullopt;
}

Engine::StepFailure Engine::waitForFile(const std::vector<wxString>& names,
                                        UpgradeOutcome missed, FtpJobThread* trigger,
                                        wxString* seen) {
    seen->clear();
    countedSince_ = std::chrono::steady_clock::now();
    const Deadline deadline = countedSince_ + std::chrono::milliseconds(std::max(limits_.waitMs, 0));
    Job search = newJob(FtpJobThread::kSearchJob, names.front(), RemoteDir::Tmp);
    search->alsoLookFor.assign(names.begin() + 1, names.end());
    search->limitUntil(deadline);
    if (!start(*search)) return failUpgrade(failureOf(*search, UpgradeOutcome::JobNotStarted));
    for (;;) {
        wait(*search, WaitStyle::Counted, trigger, deadline);
        if (trigger == nullptr || !trigger->ended() || search->ended()) break;
        if (trigger->outcome() == JobOutcome::Refused) {
            enter(DeviceState::Failed, "the device refused to store /tmp/KESTO_UPGRADE_go (5xx)");
            search->abandon();
            return failUpgrade(failureOf(*trigger, UpgradeOutcome::TriggerRefused), FailedStep::Trigger);
        }
        trigger = nullptr;  // stored, or cut by the installer: keep looking
    }
    if (search->outcome() == JobOutcome::Succeeded) {
        // The names listed, in the order asked; the last name asked for
        // (the done marker beside the archive) is the furthest step.
        const std::vector<wxString> listed = search->seen();
        if (!listed.empty()) *seen = listed.back();
        return std::nullopt;
    }
    // The deadline or the polls ended the wait: the last listing was read
    // (the file never came), or could not be had (the device no longer
    // answers; the limit that cut it is named).
    const bool read = search->outcome() == JobOutcome::PollsExhausted;
    if (!cancelled_) {
        if (std::chrono::steady_clock::now() >= deadline) {
            limit_ = transfer::LimitReached::Deadline;
            waitWords_ = "the " + std::to_string(limits_.waitMs / 1000) + " s wait in /tmp ran out";
        }
        enter(DeviceState::Failed, read ? "the last listing of /tmp, read at the deadline, named none of them"
                                        : "no listing of /tmp could be had by the deadline");
    }
    return failUpgrade(failureOf(*search, read ? missed : UpgradeOutcome::StoppedAnswering));
}

UpgradeOutcome Engine::finishWritten() {
    limit_ = transfer::LimitReached::None;
    enter(DeviceState::Written, std::string("verified running the version sent, ") +
                                    protocol::kDoneMarker + " listed and no archive in /tmp");
    progress_ = Progress{};
    return sendReset();
}

UpgradeOutcome Engine::sendReset() {
    // The reset request; the device reboots into the new firmware. The
    // upload is not cut short: it ends under the transfer time limits, and
    // success needs it stored.
    progress_.percent = 80;
    enterPhase(Phase::Resetting);
    trace("FATTO\n\nInvio il reset...");
    Job reset = newUpload(protocol::kReset, files_.dir + "/" + protocol::kReset, RemoteDir::Tmp);
    if (!start(*reset)) {
        if (cancelled_) return UpgradeOutcome::Cancelled;
        return failUpgrade(UpgradeOutcome::JobNotStarted);
    }
    progress_.uploading = true;
    report();
    sleep(limits_.resetPauseMs);
    wait(*reset, WaitStyle::Quiet);
    if (reset->outcome() != JobOutcome::Succeeded) {
        if (cancelled_) return UpgradeOutcome::Cancelled;
        return failUpgrade(reset->outcome() == JobOutcome::NotRun ? UpgradeOutcome::JobNotStarted
                                                                  : UpgradeOutcome::ResetRefused,
                           FailedStep::Reset);
    }

    enter(DeviceState::ResetStored, "/tmp/reset stored (226)");
    trace("FATTO");
    progress_.beat = 100;
    progress_.percent = 100;
    progress_.uploading = false;
    enterPhase(Phase::Finished);
    return UpgradeOutcome::ResetStored;
}

}  // namespace upgrade
