// Job plumbing: building, starting, watching and cancelling the transfer
// jobs every step runs, and the engine's pauses and trace.
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "transfer/ftp_job_thread.h"

namespace upgrade {

bool isAllowedPort(const wxString& text) {
    long value = 0;
    return text.ToLong(&value, 10) && value >= 1 && value <= 65535;
}

Engine::Engine(Target target, WorkFiles files, RunLimits limits, Observer& observer)
    : target_(std::move(target)), files_(std::move(files)), limits_(limits), observer_(observer) {}

namespace {

// The states each state may be reached from. Failed may follow any state;
// Verified any state too (a new verification starts the run again).
struct Transition {
    DeviceState to;
    std::vector<DeviceState> from;
};
const std::vector<Transition>& transitions() {
    using S = DeviceState;
    static const std::vector<Transition> kTransitions = {
        {S::ScriptSent, {S::Verified}},
        {S::PackageSent, {S::Verified, S::ScriptSent}},
        {S::MarkerCleared, {S::PackageSent}},
        {S::Triggered, {S::MarkerCleared}},
        {S::Unpacking, {S::Triggered}},
        // The done marker after the archive, or at once from a fast device
        // (the marker was proven absent before the trigger); or found by a
        // look in /tmp on a device verified to run the version sent.
        {S::Written, {S::Triggered, S::Unpacking, S::Verified}},
        {S::ResetStored, {S::Written}},
        {S::Gone, {S::ResetStored, S::Back}},
        {S::Back, {S::Gone, S::Back}},
        {S::Restarted, {S::Back}},
    };
    return kTransitions;
}

}  // namespace

bool allowedTransition(DeviceState from, DeviceState to) {
    if (to == DeviceState::Failed || to == DeviceState::Verified) return true;
    for (const Transition& t : transitions()) {
        if (t.to != to) continue;
        for (DeviceState f : t.from)
            if (f == from) return true;
    }
    return false;
}

void Engine::enter(DeviceState next, const std::string& seen) {
    Evidence step{next, seen};
    if (!allowedTransition(state_, next)) {
        step = Evidence{DeviceState::Failed, std::string("engine fault: ") + describe(state_) +
                                                 " to " + describe(next) + " (" + seen + ")"};
    }
    state_ = step.state;
    evidence_.push_back(step);
    observer_.evidence(step);
}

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

Engine::Job Engine::newJob(int kind, const wxString& remoteName, RemoteDir dir) {
    Job job(new FtpJobThread, JobRelease{this});
    job->PrepareJob(kind);
    job->host = target_.host;
    job->port = target_.port;
    job->password = target_.password;
    job->remoteName = remoteName;
    // The job's one switch: "/bin" for an upload, one look in "/etc" for a search.
    job->useSystemDir = dir == RemoteDir::Bin || dir == RemoteDir::Etc ? 1 : 0;
    job->setLimits(limits_.ftp);
    job->pollPauseMs = limits_.pollPauseMs;
    // A wait's one deadline (waitForFile) ends its polls; this count only
    // makes sure a poll without one ends too.
    job->pollAttempts = limits_.waitMs / std::max(limits_.pollPauseMs, 1) + 1;
    job->pauseAfterSeen = limits_.pauseAfterSeen;
    job->listingPath = files_.listingPath;
    job->traceSink = [this](const std::string& text) { observer_.trace(text); };
    job->onEnd = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    };
    return job;
}

Engine::Job Engine::newUpload(const wxString& remoteName, const wxString& localPath,
                              RemoteDir dir) {
    Job job = newJob(FtpJobThread::kUploadJob, remoteName, dir);
    job->localPath = localPath;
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

namespace {

// How long past its deadline a job may take to end on its own (its sockets
// are already cut there) before the wait abandons it.
constexpr std::chrono::milliseconds kDeadlineGrace{1000};

}  // namespace

void Engine::report() { observer_.progress(progress_); }

void Engine::enterPhase(Phase phase) {
    progress_.phase = phase;
    progress_.uploading = false;
    progress_.secondsWaited = progress_.secondsLeft = -1;
    observer_.phase(phase);
    report();
}

void Engine::wait(FtpJobThread& job, WaitStyle style, const FtpJobThread* watch, Deadline deadline) {
    using Clock = std::chrono::steady_clock;
    // A counted wait counts from the start of its step, however often the
    // step waits again (the archive wait, once its trigger has ended).
    const Clock::time_point began = style == WaitStyle::Counted ? countedSince_ : Clock::now();
    const auto wholeSeconds = [](Clock::duration d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    // The first look comes right after the start: a job that has already
    // ended costs no pause, and one that ends during a pause ends it.
    const auto watchEnded = [watch] { return watch != nullptr && watch->ended(); };
    bool abandonedAtDeadline = false;
    while (job.IsRunning() && !job.ended() && !watchEnded()) {
        if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline + kDeadlineGrace) {
            // The job caps its own sockets and polls at the deadline and
            // then ends with what its last listing saw; this holds the wait
            // to it whatever the job is doing.
            if (!abandonedAtDeadline) job.abandon();
            abandonedAtDeadline = true;
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(10), [&] { return job.ended(); });
            continue;
        }
        if (style != WaitStyle::Quiet) {
            progress_.beat = (progress_.beat + 10) % 100;
            if (style == WaitStyle::Counted) {
                const Clock::time_point now = Clock::now();
                progress_.secondsWaited = wholeSeconds(now - began);
                progress_.secondsLeft =
                    deadline == kNoDeadline ? -1 : std::max(0, wholeSeconds(deadline - now));
            }
            report();
        }
        {
            auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(std::max(limits_.tickMs, 0));
            if (deadline != kNoDeadline) until = std::min(until, deadline + kDeadlineGrace);
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_until(lock, until,
                             [&] { return cancelled_.load() || job.ended() || watchEnded(); });
        }
    }
    if (style != WaitStyle::Quiet) {
        progress_.beat = 0;
        progress_.secondsWaited = progress_.secondsLeft = -1;
        report();
    }
    if (job.ended() && job.limitReached() != transfer::LimitReached::None) {
        limit_ = job.limitReached();
    }
}

void Engine::noteLimit() {
    if (transfer::limitReached() != transfer::LimitReached::None) limit_ = transfer::limitReached();
    transfer::clearLimitReached();
}

}  // namespace upgrade
