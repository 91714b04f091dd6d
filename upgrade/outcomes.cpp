// The words for the engine's phases, outcomes and restart steps.
#include "upgrade/engine.h"

namespace upgrade {

// The switch has no default, so a compiler can warn when a new phase gets no words; "?" is left
// for a value outside the enum. The result is a string literal, which callers may keep and must
// not free. DeviceTracker shows these words as the step, except for Finished, which it shows as
// "restarting".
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

// DeviceTracker puts these words into its evidence lines, followed by what was seen, as in
// "evidence: unpacking: listed in /tmp: ...".
const char* describe(DeviceState state) {
    switch (state) {
        case DeviceState::Unverified: return "unverified";
        case DeviceState::Verified: return "verified";
        case DeviceState::ScriptSent: return "upgrader stored";
        case DeviceState::PackageSent: return "package stored";
        // Worded as an absence because the state is also entered when the delete was refused but
        // the marker was not listed.
        case DeviceState::MarkerCleared: return "no done marker";
        // The install sequence enters this state once the archive or the done marker is listed, so
        // it holds even when the trigger's own reply was cut.
        case DeviceState::Triggered: return "installer started";
        case DeviceState::Unpacking: return "unpacking";
        case DeviceState::Written: return "firmware written";
        case DeviceState::ResetStored: return "reset stored";
        case DeviceState::Gone: return "stopped answering";
        case DeviceState::Back: return "answering again";
        case DeviceState::Restarted: return "restarted";
        case DeviceState::Failed: return "failed";
    }
    return "?";
}

// verifyReason takes its words from here for the two local staging failures and for the two
// recognised generations; its other cases spell out their own, so a change of wording has to be
// made in both places.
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

// These are the bare words without advice. upgradeReason writes its own text for the failures and
// falls back on this one for ResetStored.
const char* describe(UpgradeOutcome outcome) {
    switch (outcome) {
        case UpgradeOutcome::ResetStored: return "reset stored";
        case UpgradeOutcome::StagedFileChanged: return "staged files changed";
        case UpgradeOutcome::ScriptRefused: return "upgrader refused";
        case UpgradeOutcome::ChmodRefused: return "upgrader mode refused";
        case UpgradeOutcome::PackageRefused: return "package refused";
        case UpgradeOutcome::MarkerNotCleared: return "old marker not cleared";
        case UpgradeOutcome::NoArchive: return "no archive";
        case UpgradeOutcome::NotFinished: return "not finished";
        case UpgradeOutcome::StoppedAnswering: return "stopped answering";
        case UpgradeOutcome::TriggerRefused: return "trigger refused";
        case UpgradeOutcome::ResetRefused: return "reset refused";
        case UpgradeOutcome::JobNotStarted: return "job could not start";
        case UpgradeOutcome::Cancelled: return "cancelled";
    }
    return "?";
}

const char* describe(ReturnOutcome outcome) {
    switch (outcome) {
        case ReturnOutcome::Proven: return "came back";
        case ReturnOutcome::NeverWentAway: return "did not restart";
        // Shares its words with NeverWentAway, so the two cannot be told apart from the text; code
        // that needs the difference must compare the enum.
        case ReturnOutcome::ResetNotTaken: return "did not restart";
        case ReturnOutcome::DidNotComeBack: return "did not come back";
        case ReturnOutcome::WrongGeneration: return "came back as another generation";
        case ReturnOutcome::WrongVersion: return "came back running another version";
        case ReturnOutcome::Unconfirmed: return "came back, but its marker or version could not be read";
        case ReturnOutcome::Cancelled: return "cancelled";
    }
    return "?";
}

// DeviceTracker::returned shows these words as the current step and logs them after "restart: ".
const char* describe(ReturnStep step) {
    switch (step) {
        case ReturnStep::Gone: return "gone";
        case ReturnStep::Answering: return "back";
        case ReturnStep::Proven: return "proven";
    }
    return "?";
}

}  // namespace upgrade
