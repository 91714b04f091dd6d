/*
 * Turns the outcome of a check, an upgrade or a restart into one line for the user: what happened,
 * the limit that was reached if there was one, and what to do next. The functions for finished
 * steps build their failures through one helper, so these lines share one shape, while outcomes
 * that need no advice fall through to the bare words of describe(). The advice follows how far the
 * run got, because a device that may be writing its firmware must not be switched off.
 */
#include "upgrade/reasons.h"

namespace upgrade {

namespace {

constexpr const char* kRunAgain = "run again";

// "<words> (<limit>): <next step>".
std::string reason(const std::string& words, const std::string& limit, const char* next) {
    // With words "no archive" and an empty limit the line starts "no archive: "; with a limit of
    // "L" it starts "no archive (L): ".
    return words + (limit.empty() ? "" : " (" + limit + ")") + ": " + next;
}

}  // namespace

// The failures here come before any upload of the upgrade, which is why several lines can say that
// nothing was sent.
std::string verifyReason(VerifyOutcome outcome, const std::string& limit) {
    switch (outcome) {
        case VerifyOutcome::NotReachable:
            return reason("not reachable", limit,
                          "check the address, the port, the device's power and the network cable, "
                          "then run again");
        case VerifyOutcome::LoginRefused:
            return reason("login refused with the site password and the factory password", limit,
                          "check the password (--password-file, QUELVARD_PASSWORD, the Password "
                          "field), then run again");
        case VerifyOutcome::NoMarker:
            return reason("unknown generation", limit,
                          "neither an RX350 nor an RX210 answered at this address: check the "
                          "address; this tool does not upgrade that device");
        case VerifyOutcome::StoppedAnswering:
            return reason("stopped answering during the check", limit,
                          "nothing was sent; check the network, then run again");
        case VerifyOutcome::SearchFailed:
            return reason("search could not start", limit,
                          "this PC is short of threads or memory: run fewer at a time "
                          "(--parallel, At a time)");
        case VerifyOutcome::FolderNotWritable:
        case VerifyOutcome::StagingFailed:
            // Both failures are local and have the same remedy, so only the words in front differ,
            // and describe() supplies them.
            return reason(describe(outcome), limit,
                          "nothing was sent; free space in the temporary folder (TMPDIR), then "
                          "run again");
        case VerifyOutcome::Cancelled:
            return reason("cancelled", limit, "nothing was sent; run again");
        case VerifyOutcome::Rx350:
        // A recognised generation is a success and returns just its name, "RX350" or "RX210".
        case VerifyOutcome::Rx210: break;
    }
    return describe(outcome);
}

std::string upgradeReason(UpgradeOutcome outcome, const std::string& limit) {
    // A non-empty limit means that an upload ran into it, so the script, package and reset cases
    // then speak of a stalled upload and the network instead of a refusal by the device. The other
    // cases keep their words and only add the limit in brackets.
    const bool cut = !limit.empty();
    switch (outcome) {
        // The engine compares the staged files with the carried ones before its first upload, so
        // nothing has reached the device at this point.
        case UpgradeOutcome::StagedFileChanged:
            return reason("staged files changed", limit,
                          "nothing was sent; something altered this PC's temporary folder: run "
                          "again");
        case UpgradeOutcome::ScriptRefused:
            return cut ? reason("the upgrader's upload stalled", limit,
                                "nothing was started; check the network, then run again")
                       : reason("upgrader refused", limit,
                                "nothing was started; the device did not store /bin/fwupgrade2: "
                                "run again, and if it repeats restart the device first");
        case UpgradeOutcome::ChmodRefused:
            return reason("upgrader mode refused", limit,
                          "nothing was started; run again, and if it repeats restart the device "
                          "first");
        case UpgradeOutcome::PackageRefused:
            return cut ? reason("the package's upload stalled", limit,
                                "nothing was started; check the network, then run again")
                       : reason("package refused", limit,
                                "nothing was started; the device did not store the package in "
                                "/tmp (is it full?): restart the device, then run again");
        // The marker is cleared before the trigger is sent, so the installer has not been started
        // by this run.
        case UpgradeOutcome::MarkerNotCleared:
            return reason("old marker not cleared", limit,
                          "nothing was started; run again, and if it repeats restart the device "
                          "first");
        // Reported only for a refusal by the device; a trigger whose connection was merely cut
        // lets the wait go on.
        case UpgradeOutcome::TriggerRefused:
            return reason("trigger refused", limit,
                          "the installer did not start; run again");
        case UpgradeOutcome::NoArchive:
            return reason("no archive", limit,
                          "the installer did not start unpacking; restart the device, then run "
                          "again");
        // The archive was listed but the done marker did not appear in time, so the installer may
        // still be at work; hence the warning about the power.
        case UpgradeOutcome::NotFinished:
            return reason("not finished", limit,
                          "the installer may still be writing: do not switch the device off; "
                          "run again in a few minutes");
        // Can come from the wait for the archive as well as from the wait for the done marker, so
        // the text assumes the worse case, a device in the middle of writing.
        case UpgradeOutcome::StoppedAnswering:
            return reason("stopped answering", limit,
                          "it may still be writing its firmware: do not switch it off; check the "
                          "network, then run again in a few minutes");
        // The reset is sent only after the firmware counts as written, so the advice is about the
        // restart alone.
        case UpgradeOutcome::ResetRefused:
            return cut ? reason("the restart request's upload stalled", limit,
                                "the firmware is written: check the network, then run again to "
                                "send the restart")
                       : reason("reset refused", limit,
                                "the firmware is written: run again to send the restart");
        // A job can fail to start at any step of the sequence, so this text says nothing about
        // what the device already holds.
        case UpgradeOutcome::JobNotStarted:
            return reason("job could not start", limit,
                          "this PC is short of threads or memory: run fewer at a time "
                          "(--parallel, At a time)");
        case UpgradeOutcome::Cancelled:
            return reason("cancelled", limit, "nothing was started; run again");
        case UpgradeOutcome::ResetStored: break;
    }
    return describe(outcome);
}

// Takes no limit, so the helper gets an empty one and adds no brackets. running and sent are used
// only for WrongVersion.
std::string returnReason(ReturnOutcome outcome, const std::string& running,
                         const std::string& sent) {
    switch (outcome) {
        case ReturnOutcome::NeverWentAway:
        // Whether the device never went away or did not take the reset, the user has to do the
        // same thing, so both share one text.
        case ReturnOutcome::ResetNotTaken:
            return reason("did not restart", "",
                          "its firmware is written: switch the device off and on, then run again "
                          "to check it");
        case ReturnOutcome::DidNotComeBack:
            return reason("did not come back", "",
                          "check the device's power and the network, then run again to check it");
        case ReturnOutcome::WrongGeneration:
            return reason("came back as another generation", "",
                          "check that no other device took its address");
        case ReturnOutcome::WrongVersion:
            // An empty running version reads "came back running no version, not " followed by the
            // version sent.
            return reason("came back running " +
                              (running.empty() ? std::string("no version") : running) + ", not " +
                              sent,
                          "", "it fell back to its old firmware: run again");
        case ReturnOutcome::Unconfirmed:
            return reason(describe(outcome), "", "run again to check it");
        case ReturnOutcome::Cancelled:
            // A cancelled wait for the restart gets the same text as a run stopped at that point,
            // so the two cannot drift apart.
            return interruptedReason(StoppedAt::Restarting);
        case ReturnOutcome::Proven: break;
    }
    return describe(outcome);
}

// These lines are written whole, without the helper, because the warning not to switch the device
// off has to stand before the advice to run again.
std::string interruptedReason(StoppedAt where) {
    switch (where) {
        case StoppedAt::Writing:
            return "stopped while the device writes its firmware: do not switch it off; run "
                   "again to send its restart";
        case StoppedAt::Restarting:
            return "stopped while the device restarts: do not switch it off; run again to check "
                   "it";
        case StoppedAt::Finishing:
            return "stopped before the device got its restart: its firmware is written; do not "
                   "switch it off; run again to send its restart";
    }
    // Reached for a stopping point without a case above, where the text gives no warning about the
    // power.
    return kRunAgain;
}

}  // namespace upgrade
