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
    return outcome == ReturnOutcome::WrongGeneration || outcome == ReturnOutcome::WrongVersion ||
           outcome == ReturnOutcome::ResetNotTaken;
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
    return waitUntilProven(marker, expected, deadline, running, runningRead);
}

Engine::Presence Engine::probe(Deadline deadline) {
    DirectSockets direct(*this, deadline);
    if (!direct.registered()) return Presence::Answering;
    transfer::SocketScope scope(&direct.sockets);
    netbuf* handle = nullptr;
    transfer::clearLimitReached();
    const int connected = transfer::ftpConnect(target_.host, target_.port, &handle);
    const bool cutByDeadline = transfer::limitReached() == transfer::LimitReached::Deadline;
    noteLimit();
    // A look cut by the check's own deadline proves nothing about the device.
    if (!connected) {
        if (cutByDeadline || late(deadline) || cancelled_) return Presence::Answering;
        return transfer::lastControlReach() == transfer::Reach::Answered ? Presence::Answering
                                                                         : Presence::Gone;
    }
    transfer::FtpConnection connection(handle);
    const int in = transfer::ftpLoginRoot(connection.get(), target_.password, nullptr);
    noteLimit();
    return in ? Presence::In : Presence::Answering;
}

void Engine::pauseBefore(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    sleep(static_cast<int>(std::clamp<long long>(left, 0, limits_.tickMs)));
}

std::optional<ReturnOutcome> Engine::waitUntilGone(Deadline deadline) {
    for (;;) {
        if (cancelled_) return ReturnOutcome::Cancelled;
        const Presence now = probe(deadline);
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (now == Presence::Gone) {
            enter(DeviceState::Gone, transfer::lastControlReach() == transfer::Reach::NoConnection
                                         ? "no connection to its FTP port"
                                         : "connected, but no greeting");
            observer_.returned(ReturnStep::Gone);
            return std::nullopt;
        }
        if (late(deadline)) {
            enter(DeviceState::Failed, "answered at every look until the deadline: never went away");
            return ReturnOutcome::NeverWentAway;
        }
        pauseBefore(deadline);
    }
}

ReturnOutcome Engine::waitUntilProven(const wxString& marker, const std::string& expected,
                                      Deadline deadline, std::string* running,
                                      bool* runningRead) {
    // Once it logs in again, each round lists "/tmp" for the reset request,
    // then "/etc" for the marker, and reads the version. What the last
    // answered round could tell decides at the deadline: the reset request
    // still there, a marker listed as absent or a version the device
    // refuses. A round that could not look (a slow device, a look cut short
    // by the deadline) does not erase an earlier answer; only when no round
    // got one is nothing known.
    ReturnOutcome atDeadline = ReturnOutcome::DidNotComeBack;
    // A round that still listed the reset request needs the device to go
    // away again before another round can prove anything.
    bool resetListed = false;
    const auto end = [&](ReturnOutcome outcome) {
        if (outcome != ReturnOutcome::Cancelled && outcome != ReturnOutcome::Proven)
            enter(DeviceState::Failed, std::string("at the deadline: ") + describe(outcome));
        return outcome;
    };
    for (;;) {
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (late(deadline)) return end(atDeadline);
        const Presence now = probe(deadline);
        if (cancelled_) return ReturnOutcome::Cancelled;
        if (now == Presence::In && !resetListed) {
            if (state_ == DeviceState::Gone) {
                enter(DeviceState::Back, "root login accepted");
                observer_.returned(ReturnStep::Answering);
            }
            std::string version;
            bool read = false;
            const ReturnOutcome round = roundAfterReturn(marker, expected, deadline, &version, &read);
            if (cancelled_) return ReturnOutcome::Cancelled;
            if (round != ReturnOutcome::Unconfirmed || !answered(atDeadline)) atDeadline = round;
            if (read) {
                if (running != nullptr) *running = version;
                if (runningRead != nullptr) *runningRead = true;
            }
            if (round == ReturnOutcome::Proven) {
                enter(DeviceState::Restarted,
                      "/tmp listed without reset; " + std::string(marker.utf8_str()) +
                          " listed in /etc; /etc/version reads the version sent");
                observer_.returned(ReturnStep::Proven);
                return round;
            }
            // Another version named is an answer; no version yet may be a
            // file system still coming up.
            if (round == ReturnOutcome::WrongVersion && !version.empty()) return end(round);
            if (round == ReturnOutcome::ResetNotTaken) {
                resetListed = true;
                enter(DeviceState::Back, "/tmp still lists reset: not restarted yet");
            }
        } else if (now == Presence::Gone && state_ == DeviceState::Back) {
            // Away again after a round that still listed the reset request:
            // its reset program may have run only now.
            resetListed = false;
            enter(DeviceState::Gone, "no connection or no greeting again");
        }
        if (late(deadline)) return end(atDeadline);
        pauseBefore(deadline);
    }
}

ReturnOutcome Engine::roundAfterReturn(const wxString& marker, const std::string& expected,
                                       Deadline deadline, std::string* now, bool* read) {
    now->clear();
    *read = false;
    // The device's reset program removes the request before it reboots: a
    // request still listed is a device that came back without restarting.
    const Look reset = listTmpOnce(protocol::kReset, deadline);
    if (reset == Look::Failed) return ReturnOutcome::Unconfirmed;
    if (reset == Look::Seen) return ReturnOutcome::ResetNotTaken;
    const Look seen = searchEtc(marker, deadline);
    if (seen == Look::Failed) return ReturnOutcome::Unconfirmed;
    if (seen == Look::Absent) return ReturnOutcome::WrongGeneration;
    const Look version = readFirmwareVersion(now, deadline);
    if (version == Look::Failed) return ReturnOutcome::Unconfirmed;
    *read = true;  // read, or refused: either way the device's answer
    return !now->empty() && *now == expected ? ReturnOutcome::Proven : ReturnOutcome::WrongVersion;
}

}  // namespace upgrade
