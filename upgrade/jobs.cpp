// Jobs of verification and of the upgrade, and the GUI thread's wait for them.
#include <cstdio>

#include <wx/app.h>
#include <wx/utils.h>

#include "app/main_dialog.h"
#include "transfer/ftp_job_thread.h"

// Builds a prepared job from the dialog's current field values but does not start it; the caller
// owns it and must start it before waiting on it.
std::unique_ptr<FtpJobThread> Quelvardo_zuriDialog::newJob(int kind, const wxString& remoteName,
                                                           int useSystemDir) {
    auto job = std::make_unique<FtpJobThread>();
    job->PrepareJob(kind);
    job->password = passwordField->GetValue();
    job->host = addressField->GetValue();
    job->port = portField->GetValue();
    job->remoteName = remoteName;
    job->useSystemDir = useSystemDir;
    job->pollPauseMs = searchPollPauseMs;
    job->pollAttempts = searchPollAttempts;
    return job;
}

// Keeps the window alive while a job runs: each pass of about a second advances the gauge, runs
// pending events and sleeps. wxYield can dispatch other handlers, so the job must stay alive until
// this returns.
void Quelvardo_zuriDialog::waitForJob(FtpJobThread& job, CountedWait* counted) {
    while (job.IsRunning()) {
        // The gauge shows activity, not progress: from 90 it wraps to 0 and starts again.
        gauge2->SetValue((gauge2->GetValue() + 10) % 100);
        if (counted != nullptr) {
            statusLabel->SetLabel(counted->statusPrefix +
                                  wxString::Format(_T("%i"), counted->counter) + _T(" secs"));
            // The trace text is the printf format itself, so it must take exactly one int.
            std::printf(counted->trace, counted->counter);
            std::fflush(stdout);
        }
        wxYield();
        wxMilliSleep(1000);
        // Reaching zero does not end the wait; only the job's end does.
        if (counted != nullptr) --counted->counter;
    }
    gauge2->SetValue(0);
}

int Quelvardo_zuriDialog::searchDeviceEtc(const wxString& name) {
    std::unique_ptr<FtpJobThread> job = newJob(FtpJobThread::kSearchJob, name, 1);
    if (!::startJob(*job)) return 0;  // a search that never ran found nothing
    while (job->IsRunning()) {
        wxYield();
        wxMilliSleep(1000);
    }
    return job->ran && job->found ? 1 : 0;
}
