#include "transfer/ftp_job_thread.h"

#include <fcntl.h>
#include <unistd.h>
#include <wx/filefn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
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

// A listed name as text: UTF-8 when it is, else one character a byte.
wxString nameText(const std::string& name) {
    const wxString utf8 = wxString::FromUTF8(name.data(), name.size());
    if (!utf8.empty()) return utf8;
    return wxString(name.data(), wxConvISO8859_1, name.size());
}

// The local copy of one listing: made (never through a symbolic link)
// before the listing is asked for, removed when the listing is done.
class ListingFile {
public:
    explicit ListingFile(const std::string& path)
        : path_(path),
          fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)) {}
    ~ListingFile() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    ListingFile(const ListingFile&) = delete;
    ListingFile& operator=(const ListingFile&) = delete;

    bool opened() const { return fd_ >= 0; }

    // One name a line; false when the file did not take them all.
    bool write(const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) text += name + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    std::string path_;
    int fd_;
};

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
    std::vector<wxString> seen;
    switch (ScanListing({remoteName}, connection.get(), &seen)) {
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
    seen_.clear();
    std::string name8;
    if (!transfer::toLocal8Bit(remoteName, &name8)) {
        timedOut = useSystemDir != 1;  // a poll that cannot run is no success
        return;
    }
    std::vector<wxString> wanted{remoteName};
    wanted.insert(wanted.end(), alsoLookFor.begin(), alsoLookFor.end());
    JobOutcome why = JobOutcome::LookFailed;
    if (useSystemDir == 1) {
        trace("Inizio ricerca %s\n", name8.c_str());
        look_ = FindInListing(wanted, "/etc", &seen_, &why);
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
    for (int attemptsLeft = pollAttempts; attemptsLeft > 0; --attemptsLeft) {
        if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
            transfer::noteLimitReached(transfer::LimitReached::Deadline);
            break;
        }
        const Look before = look_;
        const JobOutcome whyBefore = why;
        transfer::clearLimitReached();
        look_ = FindInListing(wanted, "/tmp", &seen_, &why);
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
        const int paused = pollPause(pollPauseMs);
        if (seen) {
            result_ = JobOutcome::Succeeded;
            return;
        }
        if (paused == 0) break;  // abandoned: give up at once
        if (paused < 0) {
            transfer::noteLimitReached(transfer::LimitReached::Deadline);
            break;
        }
    }
    timedOut = true;
    // Which of the two the owner hears depends on the last attempt: a
    // device that no longer answers is not one whose file never came.
    result_ = look_ == Look::Absent ? JobOutcome::PollsExhausted : why;
}

int FtpJobThread::pollPause(int ms) {
    if (!deadline_) return sockets_.pause(ms);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline_ - std::chrono::steady_clock::now())
                          .count();
    if (left >= ms) return sockets_.pause(ms);
    const int paused = sockets_.pause(static_cast<int>(std::max<long long>(left, 0)));
    return paused == 0 ? 0 : -1;
}

Look FtpJobThread::FindInListing(const std::vector<wxString>& wanted, const wxString& directory,
                                 std::vector<wxString>* seen, JobOutcome* why) {
    seen->clear();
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
    return ScanListing(wanted, connection.get(), seen);
}

Look FtpJobThread::ScanListing(const std::vector<wxString>& wanted, netbuf* connection,
                               std::vector<wxString>* seen) {
    seen->clear();
    // A relative name lands in the current directory.
    const wxString listingName = listingPath.empty() ? wxString(kListingFileName) : listingPath;
    std::string local8;
    if (!transfer::toLocal8Bit(listingName, &local8)) return Look::Failed;
    // Made before the device is asked: a folder that cannot take it fails
    // the look as it always has.
    ListingFile file(local8);
    if (!file.opened()) return Look::Failed;
    std::vector<std::string> names;
    if (!FtpListNames(connection, &names)) return Look::Failed;
    if (!file.write(names)) return Look::Failed;

    std::vector<wxString> listed;
    listed.reserve(names.size());
    for (const std::string& n : names) listed.push_back(nameText(n));
    for (const wxString& name : wanted) {
        const bool named = std::any_of(listed.begin(), listed.end(), [&name](const wxString& line) {
            return sameIgnoringCase(line, name);
        });
        if (named) seen->push_back(name);
    }
    return seen->empty() ? Look::Absent : Look::Seen;
}
