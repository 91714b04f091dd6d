#include "transfer/ftp_job_thread.h"

#include <wx/filefn.h>
#include <wx/log.h>
#include <wx/textfile.h>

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

}  // namespace

FtpJobThread::FtpJobThread() : wxThread(wxTHREAD_JOINABLE) {}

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
    ran.store(true);
    timedOut = false;
    if (sockets_.abandoned()) return static_cast<ExitCode>(0);
    // Every socket the library opens on this thread belongs to this job.
    transfer::SocketScope scope(&sockets_);
    if (jobKind == kUploadJob) {
        RunUpload();
    } else if (jobKind == kSearchJob) {
        RunSearch();
    }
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
    if (!openJobConnection(host, port, password, &connection)) return;

    std::printf("Sto spedendo il file %s in %s\n", local8.c_str(), remote8.c_str());
    std::fflush(stdout);
    FtpChdir(useSystemDir == 1 ? "/bin" : "/tmp", connection.get());
    std::printf("prima di spedire...%d     ", useSystemDir);
    std::fflush(stdout);
    const int stored = FtpPut(local8.c_str(), remote8.c_str(), transferMode, connection.get());
    std::printf("ftpPut result -> %d\n", stored);
    if (useSystemDir == 1 && stored == 1) {
        FtpChmod(remote8.c_str(), "755", connection.get());
    }
    std::printf("FATTO\n chiudo...  ");
    std::fflush(stdout);
    connection.reset();
    std::printf("FATTO\n");
    std::fflush(stdout);
}

void FtpJobThread::RunSearch() {
    std::string name8;
    if (!transfer::toLocal8Bit(remoteName, &name8)) {
        timedOut = useSystemDir != 1;  // a poll that cannot run is no success
        return;
    }
    if (useSystemDir == 1) {
        std::printf("Inizio ricerca %s\n", name8.c_str());
        found = FindInListing(remoteName, "/etc") ? 1 : 0;
        if (found) std::printf("%s trovato\n", name8.c_str());
        return;
    }

    // Polling: every attempt lists "/tmp" over a fresh connection, then
    // pauses. A name seen on the last attempt still counts as found.
    for (int attemptsLeft = pollAttempts; attemptsLeft > 0; --attemptsLeft) {
        const bool seen = FindInListing(remoteName, "/tmp");
        const bool paused = sockets_.pause(pollPauseMs) == 1;
        if (seen) return;
        if (!paused) break;  // abandoned: give up at once
    }
    timedOut = true;
}

bool FtpJobThread::FindInListing(const wxString& name, const wxString& directory) {
    std::string directory8;
    if (!transfer::toLocal8Bit(directory, &directory8)) return false;
    transfer::FtpConnection connection;
    if (!openJobConnection(host, port, password, &connection)) return false;

    FtpChdir(directory8.c_str(), connection.get());
    FtpNlst(kListingFileName, nullptr, connection.get());

    // The library wrote the listing relative to the current directory.
    const wxString listingPath = wxGetCwd() + "/" + kListingFileName;
    bool matched = false;
    {
        wxLogNull quiet;  // a missing listing is a miss, not a message
        wxTextFile listing;
        if (wxFileExists(listingPath) && listing.Open(listingPath)) {
            for (size_t i = 0; i < listing.GetLineCount() && !matched; ++i) {
                matched = sameIgnoringCase(listing.GetLine(i), name);
            }
            listing.Close();
        }
        if (wxFileExists(listingPath)) wxRemoveFile(listingPath);
    }
    connection.reset();
    return matched;
}
