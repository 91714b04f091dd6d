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

Engine::Job Engine::newJob(int kind, const wxString& remoteName, RemoteDir dir) {
    Job job(new FtpJobThread, JobRelease{this});
    job->PrepareJob(kind);
    job->host = target_.host;
    job->port = target_.port;
    job->password = target_.password;
    job->remoteName = remoteName;
    // The job's one switch: "/bin" for an upload, one look in "/etc" for a search.
    job->useSystemDir = dir == RemoteDir::Bin || dir == RemoteDir::Etc ? 1 : 0;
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
            wake_.wait_for(lock, std::chrono::milliseconds(std::max(pace_.tickMs, 0)),
                           [&] { return cancelled_.load() || job.ended(); });
        }
        if (style == WaitStyle::Counted) --counter->value;
    }
    if (style != WaitStyle::Quiet) {
        activity_ = 0;
        observer_.activity(0);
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
