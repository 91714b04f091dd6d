// After the reset: the device goes away and comes back running what was
// sent, proven within a deadline.
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "transfer/ftp_conventions.h"
#include "transfer/ftp_text.h"
#include "upgrade/device_protocol.h"

namespace upgrade {

namespace {

using Clock = std::chrono::steady_clock;

bool late(Clock::time_point deadline) { return Clock::now() >= deadline; }

// A round whose looks were read: the device told something about itself.
bool answered(ReturnOutcome outcome) {
    return outcome == ReturnOutcome::WrongGeneration || outcome == ReturnOutcome::WrongVersion;
}

}  // namespace

ReturnOutcome Engine::confirmReturn(Generation generation, int withinMs,
                                    const std::string& expected, std::string* running,
                                    bool* runningRead) {
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(withinMs);
    const wxString marker =
        generation == Generation::Rx350 ? protocol::kRx350Marker : protocol::kRx210Marker;
    if (running != nullptr) running->clear();
    if (runningRead != nullptr) *runningRead = false;
    limit_ = transfer::LimitReached::None;
    if (const std::optional<ReturnOutcome> ended = waitUntilGone(deadline)) return *ended;
    observer_.returned(ReturnStep::Gone);
    return waitUntilProven(marker, expected, deadline, running, runningRead);
}

int Engine::logsIn(Deadline deadline) {
    DirectSockets direct(*this, deadline);
    if (!direct.registered()) return 0;
    transfer::SocketScope scope(&direct.sockets);
    netbuf* handle = nullptr;
    transfer::clearLimitReached();
    const int in =
        transfer::ftpOpenLogged(target_.host, target_.port, target_.password, &handle, nullptr);
    noteLimit();
    if (in) FtpClose(handle);
    return in;
}

void Engine::pauseBefore(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    sleep(static_cast<int>(std::clamp<long long>(left, 0, pace_.tickMs)));
}

std::optional<ReturnOutcome> Engine::waitUntilGone(Deadline deadline) {
    for (;;) {
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (!logsIn(deadline)) break;
        if (late(deadline))
            return cancelled_ ? ReturnOutcome::Cancelled : ReturnOutcome::NeverWentAway;
        pauseBefore(deadline);
    }
    if (cancelled_) return ReturnOutcome::Cancelled;
    return std::nullopt;
}

ReturnOutcome Engine::waitUntilProven(const wxString& marker, const std::string& expected,
                                      Deadline deadline, std::string* running,
                                      bool* runningRead) {
    // Once it logs in again, each round lists "/etc" and reads the version.
    // What the last answered round could tell decides at the deadline: a
    // marker listed as absent or a version the device refuses. A round that
    // could not look (a slow device, a look cut short by the deadline) does
    // not erase an earlier answer; only when no round got one is nothing
    // known.
    bool loggedIn = false;
    ReturnOutcome atDeadline = ReturnOutcome::DidNotComeBack;
    for (;;) {
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (late(deadline)) return atDeadline;
        if (logsIn(deadline)) {
            if (!loggedIn) observer_.returned(ReturnStep::Answering);
            loggedIn = true;
            std::string now;
            bool read = false;
            const ReturnOutcome round = roundAfterReturn(marker, expected, deadline, &now, &read);
            if (cancelled_) return ReturnOutcome::Cancelled;
            if (round != ReturnOutcome::Unconfirmed || !answered(atDeadline)) atDeadline = round;
            if (read) {
                if (running != nullptr) *running = now;
                if (runningRead != nullptr) *runningRead = true;
            }
            if (atDeadline == ReturnOutcome::Proven) {
                observer_.returned(ReturnStep::Proven);
                return atDeadline;
            }
            // Another version named is an answer; no version yet may be a
            // file system still coming up.
            if (atDeadline == ReturnOutcome::WrongVersion && !now.empty()) return atDeadline;
        }
        if (late(deadline)) return atDeadline;
        pauseBefore(deadline);
    }
}

ReturnOutcome Engine::roundAfterReturn(const wxString& marker, const std::string& expected,
                                       Deadline deadline, std::string* now, bool* read) {
    now->clear();
    *read = false;
    const Look seen = searchEtc(marker, deadline);
    if (seen == Look::Failed) return ReturnOutcome::Unconfirmed;
    if (seen == Look::Absent) return ReturnOutcome::WrongGeneration;
    const Look version = readFirmwareVersion(now, deadline);
    if (version == Look::Failed) return ReturnOutcome::Unconfirmed;
    *read = true;  // read, or refused: either way the device's answer
    return !now->empty() && *now == expected ? ReturnOutcome::Proven : ReturnOutcome::WrongVersion;
}

}  // namespace upgrade
