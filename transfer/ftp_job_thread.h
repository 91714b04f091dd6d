// One FTP job on a worker thread: an upload of one local file, a search
// for one name (or several) in the name listing of a device directory (a
// single look in "/etc" or polling "/tmp"), the removal of a file in
// "/tmp", or the download of one small file into memory. The thread uses
// the toolkit's base library only.
//
// Use from the GUI thread:
//
//   auto job = std::make_unique<FtpJobThread>();
//   job->PrepareJob(FtpJobThread::kSearchJob);   // creates the suspended thread
//   job->host = ...; job->password = ...; job->port = ...;
//   job->remoteName = ...; job->useSystemDir = 1;
//   if (!startJob(*job)) { ...the job will never run... }
//   while (job->IsRunning()) { wxYield(); wxMilliSleep(1000); }
//   if (job->outcome() == JobOutcome::Succeeded) ...
//
// An owner that stops waiting for a job calls abandon(): the job's sockets
// are shut down and it ends promptly, holding nothing the GUI thread needs.
// Destroying the object (unique_ptr going out of scope) abandons a job that
// is still running and waits for its thread to end, which after abandon()
// is a matter of milliseconds; a thread that was created but never started
// is released without running the job.
//
// Every search decides from the listing in memory. It also writes the
// names, one a line, to a local file that it removes again: by default
// the same file in the current directory, so two such searches must never
// run at the same time (an upload may run beside one). A job given its own
// listingPath has no such limit.
#pragma once

#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transfer/ftp_conventions.h"
#include "transfer/look.h"
#include "transfer/socket_limits.h"

// What became of a job, read once it has stopped running.
enum class JobOutcome {
    NotRun,          // the thread could not be created or started
    Succeeded,       // upload stored (and its mode set); search: name seen; delete: the file is gone; read: read
    NotFound,        // single look: the listing was read whole and names none of the names looked for; read: the device refuses the file (its RETR got a 5xx)
    PollsExhausted,  // polling: attempts (or the deadline) ran out, and the last listing was read whole without any of the names
    ConnectFailed,   // no connection, or both passwords refused
    LookFailed,      // connected, but the listing or read could not be had (refused, cut, too long, out of time): nothing is known
    TransferFailed,  // connected, but the store or the delete failed (cut, out of time)
    Refused,         // upload: the device answered the store with a 5xx reply: it will not take the file
    ChmodRefused,    // the file was stored, its mode was refused
    Abandoned,       // its owner gave up on it
};

// Short words for reports and logs ("stored", "refused", ...).
const char* describe(JobOutcome outcome);



// Where a job's trace lines go. Empty: standard output, flushed at once.
using TraceSink = std::function<void(const std::string&)>;

class FtpJobThread : public wxThread {
public:
    static constexpr int kUploadJob = 0;
    static constexpr int kSearchJob = 1;
    static constexpr int kDeleteJob = 2;  // removes remoteName from "/tmp"; a missing file is fine
    // Reads the device file remoteName (a full path) into content, at most
    // kReadLimit bytes. A file the device refuses (missing, unreadable) is
    // NotFound; no connection or login is ConnectFailed.
    static constexpr int kReadJob = 3;
    static constexpr std::size_t kReadLimit = 4096;

    // Local file that receives every name listing (and is removed after
    // it), in the current directory.
    static constexpr const char* kListingFileName = "APPEND12312asdafacwfsddf";

    FtpJobThread();
    ~FtpJobThread() override;

    // Sets transferMode to 'I' and jobKind to kind, then creates the thread,
    // suspended, with the default stack size. Returns the toolkit's code.
    wxThreadError PrepareJob(int kind);

    // Thread-safe: makes a running job end promptly (see above). A job
    // abandoned before it starts does nothing.
    void abandon();

    // No connect and no wait of this job's sockets goes past `deadline`
    // (each still has its usual limit). A polling search stops there as a
    // whole: no attempt starts after it and a pause ends at it; its outcome
    // is then as when its attempts run out, and limitReached() says
    // Deadline. Set before the job starts.
    // The limits of the job's sockets (the product's unless set). Set
    // before the job starts.
    void setLimits(const transfer::FtpLimits& limits) { sockets_.setLimits(limits); }
    const transfer::FtpLimits& limits() const { return sockets_.limits(); }

    void limitUntil(std::chrono::steady_clock::time_point deadline) {
        deadline_ = deadline;
        sockets_.setDeadline(deadline);
    }

    // Job fields: written by the owner before the thread starts; found and
    // timedOut are read after it has stopped running.
    wxString host;
    wxString password;
    wxString remoteName;  // upload: name on the device; search: name looked for
    // Search: more names looked for in the same listings. A single look
    // succeeds, and polling ends, at the first listing that names any of
    // remoteName and these; seen() tells which.
    std::vector<wxString> alsoLookFor;
    wxString localPath;   // upload: full path of the local file
    wxString port;
    bool timedOut = false;  // polling search gave up (cleared when the job starts)
    int useSystemDir = 0;   // upload: 1 "/bin" + mode 755, 0 "/tmp"; search: 1 one look in "/etc", 0 poll "/tmp"
    int found = 0;          // single look: a name looked for was listed
    std::string content;    // read job: the bytes that arrived
    char transferMode = 'I';
    int jobKind = -1;  // kUploadJob, kSearchJob, kDeleteJob, kReadJob; any other value does nothing

    // Local file for the listings; empty: kListingFileName in the current
    // directory, as the tool has always done.
    wxString listingPath;
    TraceSink traceSink;
    // Called on the job's thread as its last act, once outcome() is final:
    // an owner that waits on a condition can wake at once instead of at
    // its next look. Set before the job starts.
    std::function<void()> onEnd;

    // Polling: pause after every attempt and number of attempts. The product
    // keeps these values; tests shorten them.
    int pollPauseMs = 5000;
    int pollAttempts = 50;
    // The tool pauses after the listing that saw the name too; an owner
    // that follows the device as fast as it can skips that last pause.
    bool pauseAfterSeen = true;

    // Set when the job body started. A job that never ran (the thread could
    // not be created or started) leaves it false: its flags mean nothing.
    std::atomic<bool> ran{false};

    // The one value an owner reads once the thread has stopped running.
    JobOutcome outcome() const;
    // The same for a search, read or delete, as what was seen: a single
    // look's or the last poll's listing, the read, the delete's check.
    Look look() const;
    // True once the job's work is over and outcome() final, a moment before
    // the thread itself stops running.
    bool ended() const { return ended_.load(); }
    // The last limit that cut one of the job's waits (None: none did); read
    // once the job has ended.
    transfer::LimitReached limitReached() const { return limit_; }
    // Search: which of remoteName and alsoLookFor (as given, in that order)
    // the last listing named; empty when it named none or could not be
    // read. Read once the job has ended.
    std::vector<wxString> seen() const { return seen_; }

protected:
    ExitCode Entry() override;

    void RunUpload();
    void RunSearch();
    void RunDelete();
    void RunRead();
    // remoteName in the local code page and the job's logged-in connection;
    // false (ConnectFailed when no login) when either cannot be had.
    bool OpenFor(std::string* remote8, transfer::FtpConnection* connection);
    void trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // One listing of directory over a connection of its own: Seen when it
    // names any of `wanted` (whole line, letter case ignored; *seen gets
    // those), Absent when it was read whole and names none. A failure sets
    // *why (ConnectFailed or LookFailed).
    Look FindInListing(const std::vector<wxString>& wanted, const wxString& directory,
                       std::vector<wxString>* seen, JobOutcome* why);
    // The same for the connection's current directory.
    Look ScanListing(const std::vector<wxString>& wanted, netbuf* connection,
                     std::vector<wxString>* seen);
    // Pauses between polls: 1 after ms, 0 when abandoned, -1 when the
    // job's deadline came first.
    int pollPause(int ms);

private:
    friend int startJob(FtpJobThread& job);

    JobOutcome result_ = JobOutcome::NotRun;  // written by the job's thread
    Look look_ = Look::Failed;               // written by the job's thread
    transfer::LimitReached limit_ = transfer::LimitReached::None;
    std::vector<wxString> seen_;             // written by the job's thread
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::atomic<bool> ended_{false};

    transfer::SocketOwner sockets_;
    wxThreadError prepared_ = wxTHREAD_MISC_ERROR;
};

// Starts a prepared job. Returns 1 when the thread runs, 0 when it could not
// be created (PrepareJob failed) or started; the job then never runs.
int startJob(FtpJobThread& job);
