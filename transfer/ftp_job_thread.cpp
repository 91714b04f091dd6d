#include "transfer/ftp_job_thread.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/textfile.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cwctype>
#include <string>

#include "transfer/ftp_conventions.h"
#include "transfer/ftp_text.h"

namespace {

bool sameIgnoringCase(const wxString& line, const wxString& name) {
    if (line.length() != name.length()) return false;
    for (auto a = line.begin(), b = name.begin(); a != line.end(); ++a, ++b) {
        const auto left = static_cast<wint_t>(static_cast<wchar_t>(*a));
        const auto right = static_cast<wint_t>(static_cast<wchar_t>(*b));
        if (std::towlower(left) != std::towlower(right)) return false;
    }
    return true;
}

}  // namespace

const char* describe(JobOutcome outcome) {
    switch (outcome) {
        case JobOutcome::NotRun: return "could not start";
        case JobOutcome::Succeeded: return "done";
        case JobOutcome::NotFound: return "not found";
        case JobOutcome::PollsExhausted: return "never listed";
        case JobOutcome::ConnectFailed: return "no connection or login";
        case JobOutcome::LookFailed: return "could not look";
        case JobOutcome::TransferFailed: return "cut or out of time";
        case JobOutcome::Refused: return "refused";
        case JobOutcome::ChmodRefused: return "mode refused";
        case JobOutcome::Abandoned: return "abandoned";
    }
    return "?";
}

const char* describe(Look look) {
    switch (look) {
        case Look::Seen: return "seen";
        case Look::Absent: return "absent";
        case Look::Failed: return "could not look";
    }
    return "?";
}

FtpJobThread::FtpJobThread() : wxThread(wxTHREAD_JOINABLE) {}

JobOutcome FtpJobThread::outcome() const {
    return ran.load() ? result_ : JobOutcome::NotRun;
}

Look FtpJobThread::look() const {
    if (!ran.load()) return Look::Failed;
    switch (result_) {
        case JobOutcome::Succeeded: return Look::Seen;
        case JobOutcome::NotFound:
        case JobOutcome::PollsExhausted: return look_;
        default: return Look::Failed;
    }
}

void FtpJobThread::trace(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    if (!traceSink) {
        std::vfprintf(stdout, format, args);
        std::fflush(stdout);
    } else {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, args);
        traceSink(line);
    }
    va_end(args);
}

FtpJobThread::~FtpJobThread() {
    if (IsAlive()) {
        abandon();
        Wait();
    } else if (ran.load()) {
        Wait();  // ended; join its thread
    } else if (prepared_ == wxTHREAD_NO_ERROR) {
        // Created but never started: let the thread run an abandoned job,
        // which returns at once, and join it.
        abandon();
        if (Run() == wxTHREAD_NO_ERROR) Wait();
    }
}

wxThreadError FtpJobThread::PrepareJob(int kind) {
    transferMode = 'I';
    jobKind = kind;
    prepared_ = Create();
    return prepared_;
}

void FtpJobThread::abandon() {
    sockets_.abandon();
}

int startJob(FtpJobThread& job) {
    if (job.prepared_ != wxTHREAD_NO_ERROR) return 0;
    return job.Run() == wxTHREAD_NO_ERROR ? 1 : 0;
}

wxThread::ExitCode FtpJobThread::Entry() {
    // However the job ends, its owner hears of it last.
    struct EndNotice {
        FtpJobThread& job;
        ~EndNotice() {
            job.limit_ = transfer::limitReached();
            job.ended_.store(true);
            if (job.onEnd) job.onEnd();
        }
    } notice{*this};
    timedOut = false;
    transfer::clearLimitReached();
    result_ = JobOutcome::Abandoned;
    ran.store(true);
    if (sockets_.abandoned()) return static_cast<ExitCode>(0);
    // Every socket the library opens on this thread belongs to this job.
    transfer::SocketScope scope(&sockets_);
    result_ = JobOutcome::TransferFailed;
    if (jobKind == kUploadJob) {
        RunUpload();
    } else if (jobKind == kSearchJob) {
        RunSearch();
    } else if (jobKind == kDeleteJob) {
        RunDelete();
    } else if (jobKind == kReadJob) {
        RunRead();
    }
    if (sockets_.abandoned() && result_ != JobOutcome::Succeeded) result_ = JobOutcome::Abandoned;
    return static_cast<ExitCode>(0);
}

namespace {

// Opens the job's connection with the login fallback; 0 when the device
// cannot be reached, refuses both passwords, or a text cannot be converted.
int openJobConnection(const wxString& host, const wxString& port, const wxString& password,
                      transfer::FtpConnection* out) {
    netbuf* handle = nullptr;
    if (!transfer::ftpOpenLogged(host, port, password, &handle, nullptr)) return 0;
    out->reset(handle);
    return 1;
}

}  // namespace

void FtpJobThread::RunUpload() {
    std::string local8, remote8;
    if (!transfer::toLocal8Bit(localPath, &local8) || !transfer::toLocal8Bit(remoteName, &remote8)) {
        return;
    }
    transfer::FtpConnection connection;
    if (!openJobConnection(host, port, password, &connection)) {
        result_ = JobOutcome::ConnectFailed;
        return;
    }

    trace("Sto spedendo il file %s in %s\n", local8.c_str(), remote8.c_str());
    // A refused change of directory would put the file somewhere else.
    const int inPlace = transfer::ftpChdir(useSystemDir == 1 ? "/bin" : "/tmp", connection.get());
    trace("prima di spedire...%d     ", useSystemDir);
    const int stored =
        inPlace && FtpStore(local8.c_str(), remote8.c_str(), transferMode, connection.get()) ? 1 : 0;
    trace("ftpPut result -> %d\n", stored);
    if (stored == 1) {
        result_ = JobOutcome::Succeeded;
    } else if (inPlace) {
        // The device's own answer, not a cut or a silence.
        const char* reply = FtpLastResponse(connection.get());
        if (reply != nullptr && reply[0] == '5' && transfer::limitReached() == transfer::LimitReached::None)
            result_ = JobOutcome::Refused;
    }
    if (useSystemDir == 1 && stored == 1) {
        if (!FtpChmod(remote8.c_str(), "755", connection.get())) result_ = JobOutcome::ChmodRefused;
    }
    trace("FATTO\n chiudo...  ");
    connection.reset();
    trace("FATTO\n");
}

bool FtpJobThread::OpenFor(std::string* remote8, transfer::FtpConnection* connection) {
    if (!transfer::toLocal8Bit(remoteName, remote8)) return false;
    if (!openJobConnection(host, port, password, connection)) {
        result_ = JobOutcome::ConnectFailed;
        return false;
    }
    return true;
}

void FtpJobThread::RunDelete() {
    std::string remote8;
    transfer::FtpConnection connection;
    if (!OpenFor(&remote8, &connection)) return;
    if (!transfer::ftpChdir("/tmp", connection.get())) {
        result_ = JobOutcome::LookFailed;
        return;
    }
    if (FtpDelete(remote8.c_str(), connection.get())) {
        result_ = JobOutcome::Succeeded;
        return;
    }
    // A refusal most often means there was nothing to delete, which is what
    // the owner wants; only a listing without the name proves it.
    switch (ScanListing(remoteName, connection.get())) {
        case Look::Absent: result_ = JobOutcome::Succeeded; break;
        case Look::Seen: result_ = JobOutcome::TransferFailed; break;
        case Look::Failed: result_ = JobOutcome::LookFailed; break;
    }
}

void FtpJobThread::RunRead() {
    std::string remote8;
    transfer::FtpConnection connection;
    if (!OpenFor(&remote8, &connection)) return;
    bool refused = false;
    if (FtpFetch(remote8.c_str(), kReadLimit, &content, connection.get(), &refused) == 1) {
        result_ = JobOutcome::Succeeded;
    } else if (refused) {
        look_ = Look::Absent;
        result_ = JobOutcome::NotFound;
    } else {
        result_ = JobOutcome::LookFailed;
    }
}

void FtpJobThread::RunSearch() {
    std::string name8;
    if (!transfer::toLocal8Bit(remoteName, &name8)) {
        timedOut = useSystemDir != 1;  // a poll that cannot run is no success
        return;
    }
    JobOutcome why = JobOutcome::LookFailed;
    if (useSystemDir == 1) {
        trace("Inizio ricerca %s\n", name8.c_str());
        look_ = FindInListing(remoteName, "/etc", &why);
        found = look_ == Look::Seen ? 1 : 0;
        switch (look_) {
            case Look::Seen:
                result_ = JobOutcome::Succeeded;
                trace("%s trovato\n", name8.c_str());
                break;
            case Look::Absent: result_ = JobOutcome::NotFound; break;
            case Look::Failed: result_ = why; break;
        }
        return;
    }

    // Polling: every attempt lists "/tmp" over a fresh connection, then
    // pauses. A name seen on the last attempt still counts as found. A
    // failed listing is no miss: the device restarts its server while it
    // is followed, so the next attempt looks again.
    using Clock = std::chrono::steady_clock;
    const bool bounded = deadline_ != Clock::time_point{};
    for (int attemptsLeft = pollAttempts; attemptsLeft > 0; --attemptsLeft) {
        if (bounded && Clock::now() >= deadline_ && attemptsLeft < pollAttempts) {
            transfer::noteLimitReached(transfer::LimitReached::Deadline);
            break;
        }
        const Look before = look_;
        const JobOutcome whyBefore = why;
        transfer::clearLimitReached();
        look_ = FindInListing(remoteName, "/tmp", &why);
        if (look_ == Look::Failed && attemptsLeft < pollAttempts &&
            transfer::limitReached() == transfer::LimitReached::Deadline) {
            // Cut by the wait's own deadline: that says nothing about the
            // device; the listing before it decides.
            look_ = before;
            why = whyBefore;
            break;
        }
        const bool seen = look_ == Look::Seen;
        if (seen && !pauseAfterSeen) {
            result_ = JobOutcome::Succeeded;
            return;
        }
        int pauseMs = pollPauseMs;
        if (bounded && !seen) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            pauseMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left, pauseMs)));
        }
        const bool paused = sockets_.pause(pauseMs) == 1;
        if (seen) {
            result_ = JobOutcome::Succeeded;
            return;
        }
        if (!paused) break;  // abandoned: give up at once
    }
    timedOut = true;
    // Which of the two the owner hears depends on the last attempt: a
    // device that no longer answers is not one whose file never came.
    result_ = look_ == Look::Absent ? JobOutcome::PollsExhausted : why;
}

Look FtpJobThread::FindInListing(const wxString& name, const wxString& directory,
                                 JobOutcome* why) {
    *why = JobOutcome::LookFailed;
    std::string directory8;
    if (!transfer::toLocal8Bit(directory, &directory8)) return Look::Failed;
    transfer::FtpConnection connection;
    if (!openJobConnection(host, port, password, &connection)) {
        *why = JobOutcome::ConnectFailed;
        return Look::Failed;
    }
    // Listing the login directory instead would prove nothing.
    if (!transfer::ftpChdir(directory8.c_str(), connection.get())) return Look::Failed;
    return ScanListing(name, connection.get());
}

Look FtpJobThread::ScanListing(const wxString& name, netbuf* connection) {
    // The library writes the listing to this path, as given; a relative
    // name lands in the current directory.
    const wxString listingName = listingPath.empty() ? wxString(kListingFileName) : listingPath;
    const wxString readPath = listingPath.empty() ? wxGetCwd() + "/" + kListingFileName : listingPath;
    std::string local8;
    if (!transfer::toLocal8Bit(listingName, &local8)) return Look::Failed;
    if (!FtpListNames(local8.c_str(), connection)) return Look::Failed;

    Look look = Look::Failed;
    {
        wxLogNull quiet;  // an unreadable listing is reported as such, not as a message
        wxTextFile listing;
        if (listing.Open(readPath)) {
            look = Look::Absent;
            for (size_t i = 0; i < listing.GetLineCount() && look != Look::Seen; ++i) {
                if (sameIgnoringCase(listing.GetLine(i), name)) {
                    look = Look::Seen;
                    seen_ = name;
                }
                for (const wxString& other : alsoLookFor) {
                    if (look != Look::Seen && sameIgnoringCase(listing.GetLine(i), other)) {
                        look = Look::Seen;
                        seen_ = other;
                    }
                }
            }
            listing.Close();
        }
        if (wxFileExists(readPath)) wxRemoveFile(readPath);
    }
    return look;
}
