// Verification, and the looks that store nothing: the direct login
// check, the generation markers in "/etc", the version file, the marks an
// earlier upgrade left in "/tmp".
#include "upgrade/engine.h"
#include "upgrade/engine_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <wx/filefn.h>

#include "payload/staging.h"
#include "transfer/ftp_conventions.h"
#include "transfer/ftp_job_thread.h"
#include "transfer/ftp_text.h"
#include "upgrade/device_protocol.h"

namespace upgrade {

namespace {

// True when a file can be created in dir: the listing and the package need it.
bool folderWritable(const wxString& dir) {
    std::string dir8;
    if (!transfer::toLocal8Bit(dir, &dir8)) return false;
    std::string probe = dir8 + "/.quelvard-write-test-XXXXXX";
    const int fd = mkstemp(probe.data());
    if (fd < 0) return false;
    close(fd);
    unlink(probe.c_str());
    return true;
}

}  // namespace

Look Engine::searchEtc(const wxString& name, Deadline deadline, bool* started) {
    if (started != nullptr) *started = false;
    Job job = newJob(FtpJobThread::kSearchJob, name, RemoteDir::Etc);
    if (deadline != kNoDeadline) job->limitUntil(deadline);
    if (!start(*job)) return Look::Failed;
    if (started != nullptr) *started = true;
    wait(*job, WaitStyle::Quiet);
    return job->look();
}

VerifyOutcome Engine::verify(bool* usedFactory) {
    if (usedFactory != nullptr) *usedFactory = false;
    generation_ = Generation::Unknown;
    limit_ = transfer::LimitReached::None;
    state_ = DeviceState::Unverified;
    evidence_.clear();

    // Direct check: connect, then log in (entered password, then the
    // factory one), within the transfer layer's time limits.
    observer_.phase(Phase::Checking);
    bool factory = false;
    {
        DirectSockets direct(*this);
        if (!direct.registered()) return VerifyOutcome::Cancelled;
        transfer::SocketScope scope(&direct.sockets);

        netbuf* handle = nullptr;
        transfer::clearLimitReached();
        const int connected = transfer::ftpConnect(target_.host, target_.port, &handle);
        noteLimit();
        if (!connected) {
            if (cancelled_) return VerifyOutcome::Cancelled;
            trace("Dal controllo connessione assente!\n");
            return VerifyOutcome::NotReachable;
        }
        transfer::FtpConnection connection(handle);
        trace("Passa la connessione!\n");
        bool refused = false;
        const int in = transfer::ftpLoginRoot(connection.get(), target_.password, &factory, &refused);
        noteLimit();
        if (!in) {
            if (cancelled_) return VerifyOutcome::Cancelled;
            // A login whose reply never came: as good as no server at all.
            return refused ? VerifyOutcome::LoginRefused : VerifyOutcome::NotReachable;
        }
        trace("Passa il login!");
    }  // the direct connection is closed before any search starts
    if (usedFactory != nullptr) *usedFactory = factory;

    // The listings and the package are written locally: a folder that
    // cannot take them would make every search look like a miss.
    const wxString listingDir =
        files_.listingPath.empty() ? wxGetCwd() : files_.listingPath.BeforeLast('/');
    if (!folderWritable(listingDir) || !folderWritable(files_.packagePath.BeforeLast('/'))) {
        return VerifyOutcome::FolderNotWritable;
    }

    // Hardware detection: the RX350 marker first, so a device with both
    // markers is an RX350.
    observer_.phase(Phase::Detecting);
    // The second marker is looked for only after a listing that was read
    // and does not name the first: never a guess from the other marker.
    Generation found = Generation::Unknown;
    bool started = false;
    const Look second = searchEtc(protocol::kRx350Marker, kNoDeadline, &started);
    if (cancelled_) return VerifyOutcome::Cancelled;
    if (!started) return VerifyOutcome::SearchFailed;
    if (second == Look::Failed) return VerifyOutcome::StoppedAnswering;
    if (second == Look::Seen) {
        found = Generation::Rx350;
    } else {
        const Look first = searchEtc(protocol::kRx210Marker, kNoDeadline, &started);
        if (cancelled_) return VerifyOutcome::Cancelled;
        if (!started) return VerifyOutcome::SearchFailed;
        if (first == Look::Failed) return VerifyOutcome::StoppedAnswering;
        if (first == Look::Absent) return VerifyOutcome::NoMarker;
        found = Generation::Rx210;
    }

    // What the device runs now: a device that refuses the file has none
    // (""); one whose read could not be had is not known, which ends the
    // check rather than pass for "no version".
    firmware_.clear();
    const Look version = readFirmwareVersion(&firmware_);
    if (cancelled_) return VerifyOutcome::Cancelled;
    if (version == Look::Failed) return VerifyOutcome::StoppedAnswering;

    observer_.phase(Phase::Staging);
    if (!payload::stageItem(files_.packagePath, packageFor(found)))
        return VerifyOutcome::StagingFailed;

    generation_ = found;
    enter(DeviceState::Verified,
          std::string("root login (") + (factory ? "factory" : "given") + " password); " +
              (found == Generation::Rx350 ? protocol::kRx350Marker : protocol::kRx210Marker) +
              " listed in /etc; /etc/version " + (version == Look::Seen ? "read" : "refused"));
    trace("verificato con password %s\n", factory ? "di fabbrica" : "utente");
    return found == Generation::Rx350 ? VerifyOutcome::Rx350 : VerifyOutcome::Rx210;
}

Look Engine::readFirmwareVersion(std::string* out, Deadline deadline) {
    out->clear();
    Job job = newJob(FtpJobThread::kReadJob, protocol::kVersionFile, RemoteDir::FullPath);
    if (deadline != kNoDeadline) job->limitUntil(deadline);
    if (!start(*job)) return Look::Failed;
    wait(*job, WaitStyle::Quiet);
    const Look look = job->look();
    if (look == Look::Seen) *out = payload::firstLine(job->content);
    return look;
}

Look Engine::listTmpOnce(const wxString& name, Deadline deadline) {
    Job job = newJob(FtpJobThread::kSearchJob, name, RemoteDir::Tmp);
    if (deadline != kNoDeadline) job->limitUntil(deadline);
    // One listing and no pause after it: a single look, not a wait.
    job->pollAttempts = 1;
    job->pollPauseMs = 0;
    job->pauseAfterSeen = false;
    if (!start(*job)) return Look::Failed;
    wait(*job, WaitStyle::Quiet);
    return job->look();
}

TmpLeftovers Engine::inspectTmp() {
    limit_ = transfer::LimitReached::None;
    TmpLeftovers look;
    look.done = listTmpOnce(protocol::kDoneMarker);
    if (look.done == Look::Failed || cancelled_) return TmpLeftovers{};
    look.archive = listTmpOnce(protocol::kArchive);
    if (cancelled_) return TmpLeftovers{};
    return look;
}

}  // namespace upgrade
