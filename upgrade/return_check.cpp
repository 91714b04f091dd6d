// After the reset: the device goes away and comes back running what was
// sent, proven within a deadline.
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include <algorithm>
#include <chrono>

#include "transfer/ftp_conventions.h"
#include "transfer/ftp_text.h"
#include "upgrade/device_protocol.h"

namespace upgrade {

ReturnOutcome Engine::confirmReturn(Generation generation, int withinMs,
                                    const std::string& expected, std::string* running,
                                    bool* runningRead) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(withinMs);
    const wxString marker = generation == Generation::Rx350 ? protocol::kRx350Marker : protocol::kRx210Marker;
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
