// FtpJobThread against the simulated device: uploads, single-look and
// polling searches, the job's life cycle and the device's store hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "transfer/ftp_job_thread.h"

using transfertest::SimDevice;

namespace {

namespace fs = std::filesystem;

const std::string kFactory = quelvard::factoryPassword();
// Upper bound in milliseconds for one job run by run(). The longest wait a test here asks for is 3
// attempts with 1200 ms pauses, 3600 ms in all, so a run that reaches this bound is stuck rather
// than slow.
constexpr int kJobLimitMs = 20000;

// A device, a private working directory and a record of stdout.
class JobTest : public ::testing::Test {
protected:
    // Starts a fresh device. A second call replaces the first one, which the read test uses to
    // give each of its cases its own device. The assertion leaves just this function when it
    // fails, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void start(std::vector<std::string> options = {"--generation", "rx350"}) {
        device_ = std::make_unique<SimDevice>(options);
        ASSERT_TRUE(device_->ready());
    }
    // Needs a successful start() first, because it dereferences device_. Tests that want no
    // device, or a second one, call transfertest::makeJob directly.
    std::unique_ptr<FtpJobThread> job(int kind, const std::string& password = kFactory) {
        return transfertest::makeJob(kind, *device_, password);
    }
    // Runs the job to its end with stdout captured; returns the trace.
    std::string run(FtpJobThread& job) {
        transfertest::StdoutCapture capture;
        // The result is kept and checked after finish(): gtest reports failures on stdout, and a
        // message printed during the capture would end up in the trace that the tests compare.
        const bool ended = transfertest::runToEnd(job, kJobLimitMs);
        std::string trace = capture.finish();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(job.ran.load());
        return trace;
    }
    bool listingFileLeft() const {
        return transfertest::fileExists(work_.file(FtpJobThread::kListingFileName));
    }
    // Counts the recorded commands that begin with the prefix; rfind with position 0 matches at
    // the start and nowhere else. "SITE" therefore counts "SITE CHMOD 755 fwupgrade2", and "TYPE
    // I" does not count "TYPE A".
    std::size_t countCommands(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& c : device_->commands()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Declared before device_, so it is destroyed after it: the device is gone before the working
    // directory object is.
    transfertest::ScopedWorkDir work_;
    std::unique_ptr<SimDevice> device_;
};

// ---------------------------------------------------------------------------
// Uploads

std::string uploadTrace(const std::string& local, const std::string& remote, int systemDir,
                        int stored) {
    // Builds the complete stdout of an upload that got past the login, and tests compare it
    // character by character, blanks included. With systemDir 1 and stored 1 the part after the
    // first line reads "prima di spedire...1     ftpPut result -> 1", then "FATTO", " chiudo...
    // FATTO" and a final newline.
    return "Sto spedendo il file " + local + " in " + remote + "\n" + "prima di spedire..." +
           std::to_string(systemDir) + "     " + "ftpPut result -> " + std::to_string(stored) +
           "\n" + "FATTO\n chiudo...  " + "FATTO\n";
}

TEST_F(JobTest, AsciiUploadIntoBinArrivesWithLfLinesAndMode755) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string local = work_.file("fwupgrade2");
    transfertest::writeFile(local, "#!/bin/sh\r\necho \"ok\"\r\n\texit 0\r\n");
    // The device refuses this password. The job then logs in a second time and gets in, which is
    // why the expected commands below hold two USER/PASS pairs before the CWD.
    auto upload = job(FtpJobThread::kUploadJob, "not-the-password");
    upload->remoteName = "fwupgrade2";
    upload->localPath = local;
    // For an upload, 1 selects "/bin" and also brings the mode change after the STOR; 0 selects
    // "/tmp" and sends no SITE command. For a search the same field selects "/etc" or "/tmp".
    upload->useSystemDir = 1;
    upload->transferMode = 'A';

    const std::string trace = run(*upload);

    EXPECT_EQ(uploadTrace(local, "fwupgrade2", 1, 1), trace);
    // The local file has three CRLF line ends and the stored one has three plain LF. The tab and
    // the quotes must come through unchanged.
    EXPECT_EQ("#!/bin/sh\necho \"ok\"\n\texit 0\n",
              transfertest::readFile(device_->path("/bin/fwupgrade2")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(device_->path("/bin/fwupgrade2").c_str(), &st));
    // The mask drops the file type bits that stat also reports in st_mode, leaving the permissions
    // alone.
    EXPECT_EQ(0755u, st.st_mode & 0777);
    const std::vector<std::string> expected = {
        "USER root", "PASS ****", "USER root", "PASS ****", "CWD /bin",
        "TYPE A",    "PASV",      "STOR fwupgrade2",        "SITE CHMOD 755 fwupgrade2"};
    // The command list is compared as a whole, so the test first waits until the connection is
    // closed. Compared earlier, a command sent at the very end, such as a QUIT, could be missed.
    ASSERT_TRUE(device_->waitForEvents("DISCONNECT", 1, 5000));
    EXPECT_EQ(expected, device_->commands());  // no QUIT, nothing else
    // Neither the refused password nor the one that worked may show up in what the job prints.
    EXPECT_EQ(std::string::npos, trace.find("not-the-password"));
    EXPECT_EQ(std::string::npos, trace.find(kFactory));
}

TEST_F(JobTest, ImageUploadIntoTmpArrivesByteIdenticalWithoutModeChange) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string package(300 * 1024, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. 300 KiB is
    // large enough to need many reads and writes.
    std::mt19937 random(7);
    for (auto& byte : package) byte = static_cast<char>(random() & 0xff);
    package.replace(1000, 6, "\r\n\n\r\0\x1a", 6);
    // The six bytes just put at offset 1000 mix CR, LF, a zero byte and 0x1A, which a text
    // transfer or string handling could alter or stop at. Their length is passed explicitly
    // because the literal contains a zero byte.
    const std::string local = work_.file("KESTO_UPGRADE.pkg");
    transfertest::writeFile(local, package);
    auto upload = job(FtpJobThread::kUploadJob);
    upload->remoteName = "KESTO_UPGRADE.pkg";
    upload->localPath = local;
    upload->useSystemDir = 0;

    EXPECT_EQ('I', upload->transferMode);  // PrepareJob's default
    EXPECT_EQ(uploadTrace(local, "KESTO_UPGRADE.pkg", 0, 1), run(*upload));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 300 KiB packages.
    EXPECT_TRUE(transfertest::readFile(device_->path("/tmp/KESTO_UPGRADE.pkg")) == package);
    EXPECT_EQ(1u, countCommands("TYPE I"));
    EXPECT_EQ(0u, countCommands("SITE"));
}

// One way for an upload to fail after a successful login. The options go to the device, the other
// fields to the job and its local file.
struct FailedUploadCase {
    const char* label;
    std::vector<std::string> options;
    const char* remoteName;
    std::size_t localSize;  // 0: no local file
};

class FailedUploadTest : public JobTest, public ::testing::WithParamInterface<FailedUploadCase> {};

TEST_P(FailedUploadTest, ReportsZeroSendsNoModeChangeAndEndsNormally) {
    const FailedUploadCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.options));
    // The directory is made in every case, but just StoreRefused uploads under the name "blocked";
    // the other cases store as "tool".
    fs::create_directory(device_->path("/bin/blocked"));  // STOR onto a directory fails
    const std::string local = work_.file("payload");
    if (c.localSize > 0) transfertest::writeFile(local, std::string(c.localSize, 'z'));
    auto upload = job(FtpJobThread::kUploadJob);
    upload->remoteName = c.remoteName;
    upload->localPath = local;
    upload->useSystemDir = 1;

    const std::string trace = run(*upload);

    // Start and end of the trace are checked apart, so that text printed between them by a failing
    // transfer does not matter. Together they still prove that the job went on to close the
    // connection after the failure.
    const std::string head = "Sto spedendo il file " + local + " in " + c.remoteName + "\n" +
                             "prima di spedire...1     ";
    const std::string tail = "ftpPut result -> 0\nFATTO\n chiudo...  FATTO\n";
    EXPECT_EQ(0u, trace.rfind(head, 0)) << trace;
    // Must hold before the substr below: the sizes are unsigned, so a trace shorter than the tail
    // would wrap the start position to a huge value and substr would throw.
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(tail, trace.substr(trace.size() - tail.size())) << trace;
    // With useSystemDir 1 a stored file gets a SITE CHMOD, so its absence shows that the job
    // looked at the result of the transfer first.
    EXPECT_EQ(0u, countCommands("SITE"));
}

// The lambda's labels become part of the test names, so they have to be unique within the suite
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Uploads, FailedUploadTest,
    ::testing::Values(
        FailedUploadCase{"StoreRefused", {"--generation", "rx350"}, "blocked", 1024},
        FailedUploadCase{"LocalFileMissing", {"--generation", "rx350"}, "tool", 0},
        // The library counts an upload as stored once all bytes went into
        // the socket, so the cut must come while it still writes: more
        // than loopback's socket buffers can hold.
        FailedUploadCase{"DataConnectionCut",
                         {"--generation", "rx350", "--fault", "drop-data-mid-upload",
                          "--drop-after", "65536"},
                         "tool",
                         32u << 20}),
    [](const ::testing::TestParamInfo<FailedUploadCase>& info) { return info.param.label; });

TEST_F(JobTest, RefusedLoginEndsTheUploadWithoutTrace) {
    // The device's password is set to "changed", so the job's own "wrong" fails and so does the
    // second password that the job falls back on.
    ASSERT_NO_FATAL_FAILURE(start({"--generation", "rx350", "--password", "changed"}));
    transfertest::writeFile(work_.file("reset"), "");
    auto upload = job(FtpJobThread::kUploadJob, "wrong");
    upload->remoteName = "reset";
    upload->localPath = work_.file("reset");
    // Not even the "Sto spedendo" line appears, as it is written after the login has succeeded.
    // run() still requires the job to end by itself and to report that it ran.
    EXPECT_EQ("", run(*upload));  // both passwords refused
    EXPECT_EQ(0u, countCommands("STOR"));
}

// ---------------------------------------------------------------------------
// Single look in "/etc"

struct ListingCase {
    const char* label;
    std::vector<std::string> names;  // extra entries in the device's /etc
    const char* wanted;
    // Expected value of the job's found field: 1 for a hit, 0 for a miss. It also decides whether
    // the "trovato" line is expected.
    int found;
};

class ListingTest : public JobTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(ListingTest, MatchesWholeLinesIgnoringLetterCase) {
    const ListingCase& c = GetParam();
    // Several cases expect a miss, so neither "ethers" nor "KESTO_ZB4410" may be in "/etc" before
    // the case adds its own names.
    ASSERT_NO_FATAL_FAILURE(start({"--generation", "none"}));
    for (const auto& name : c.names) transfertest::writeFile(device_->path("/etc/" + name), "");
    auto search = job(FtpJobThread::kSearchJob);
    search->remoteName = c.wanted;
    search->useSystemDir = 1;
    search->timedOut = true;  // cleared when the job starts

    const std::string trace = run(*search);

    EXPECT_EQ(c.found, search->found);
    EXPECT_FALSE(search->timedOut);
    const std::string wanted = c.wanted;
    // The hit line repeats the name that was asked for, not the one listed. In OtherLetterCase the
    // device lists "kesto_zb4410" and the trace says "KESTO_ZB4410 trovato".
    EXPECT_EQ("Inizio ricerca " + wanted + "\n" + (c.found ? wanted + " trovato\n" : ""), trace);
    EXPECT_FALSE(listingFileLeft());
    // A search in "/etc" looks once, hit or miss. Repeated listings belong to the search in
    // "/tmp".
    EXPECT_EQ(1u, countCommands("NLST"));
    EXPECT_EQ(1u, countCommands("CWD /etc"));
}

// Suffix and Shorter rule out a match on part of a name in either direction, and LeadingBlank
// rules out trimming the listed line. LastOfMany makes sure the search reads on past lines that do
// not match.
INSTANTIATE_TEST_SUITE_P(
    Names, ListingTest,
    ::testing::Values(ListingCase{"Exact", {"ethers"}, "ethers", 1},
                      ListingCase{"OtherLetterCase", {"kesto_zb4410"}, "KESTO_ZB4410", 1},
                      ListingCase{"LastOfMany", {"a", "b", "c", "hosts", "KESTO_ZB4410"}, "KESTO_ZB4410", 1},
                      ListingCase{"Suffix", {"KESTO_ZB4410.old"}, "KESTO_ZB4410", 0},
                      ListingCase{"Shorter", {"KESTO_ZB441"}, "KESTO_ZB4410", 0},
                      ListingCase{"LeadingBlank", {" ethers"}, "ethers", 0},
                      ListingCase{"Absent", {}, "ethers", 0}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.label; });

TEST_F(JobTest, EmptyDirectoryAndFailedListingAreMisses) {
    ASSERT_NO_FATAL_FAILURE(start({"--generation", "rx350"}));
    // An empty listing: "/etc" emptied on the device.
    for (const auto& entry : fs::directory_iterator(device_->path("/etc"))) fs::remove_all(entry);
    // The login and the directory change work here, so this miss comes from a listing without
    // names; the second half of the test covers a listing that is never obtained.
    auto empty = job(FtpJobThread::kSearchJob);
    empty->remoteName = "ethers";
    empty->useSystemDir = 1;
    run(*empty);
    EXPECT_EQ(0, empty->found);
    EXPECT_FALSE(listingFileLeft());

    // A listing that fails: the device refuses every login.
    SimDevice refusing({"--generation", "rx350", "--fault", "refuse-login"});
    // This device lives beside device_, and since job() always targets device_, the next line
    // builds its job with makeJob.
    ASSERT_TRUE(refusing.ready());
    auto failed = transfertest::makeJob(FtpJobThread::kSearchJob, refusing, kFactory);
    failed->remoteName = "KESTO_ZB4410";
    failed->useSystemDir = 1;
    // The trace of a failed listing equals that of a plain miss: the opening line and no
    // "trovato". An owner cannot tell the two apart from this text, nor from found or timedOut,
    // which are checked next.
    EXPECT_EQ("Inizio ricerca KESTO_ZB4410\n", run(*failed));
    EXPECT_EQ(0, failed->found);
    EXPECT_FALSE(failed->timedOut);
    EXPECT_FALSE(listingFileLeft());
}

// ---------------------------------------------------------------------------
// Polling "/tmp"

class PollingTest : public JobTest {
protected:
    // Kept short to make the tests quick. With three attempts a full miss takes at least 3 x 400 =
    // 1200 ms.
    static constexpr int kPauseMs = 400;
    static constexpr int kAttempts = 3;

    // Builds a search that polls. What selects polling is useSystemDir 0; the same job kind with 1
    // takes the single look in "/etc" and needs neither of the two poll settings.
    std::unique_ptr<FtpJobThread> poll(const char* name, int pauseMs = kPauseMs) {
        auto search = job(FtpJobThread::kSearchJob);
        search->remoteName = name;
        search->useSystemDir = 0;
        search->pollPauseMs = pauseMs;
        search->pollAttempts = kAttempts;
        return search;
    }
};

TEST_F(PollingTest, HitOnTheFirstAttemptStillEndsAfterThePause) {
    ASSERT_NO_FATAL_FAILURE(start());
    transfertest::writeFile(device_->path("/tmp/KESTO_UPGRADE.tar"), "");
    auto search = poll("KESTO_UPGRADE.tar");
    const long long started = transfertest::nowMs();
    EXPECT_EQ("", run(*search));  // polling writes no trace
    // Just a lower bound is checked: the hit comes in the first listing, so without the pause
    // after it the job would normally end well before 400 ms.
    EXPECT_GE(transfertest::nowMs() - started, kPauseMs);
    EXPECT_FALSE(search->timedOut);
    EXPECT_EQ(0, search->found);  // polling never writes it
    EXPECT_EQ(1u, countCommands("NLST"));
    EXPECT_FALSE(listingFileLeft());
}

// An owner that follows the device as fast as it can (the command line)
// gets the hit at once; a miss still pauses before the next listing.
TEST_F(PollingTest, HitEndsAtOnceWhenThePauseAfterAHitIsOff) {
    ASSERT_NO_FATAL_FAILURE(start());
    transfertest::writeFile(device_->path("/tmp/KESTO_UPGRADE.tar"), "");
    // The pause is far above the 4000 ms allowed below. If the job paused after the hit it would
    // need at least 5000 ms, so ending sooner proves that the pause was skipped.
    auto search = poll("KESTO_UPGRADE.tar", 5000);
    search->pauseAfterSeen = false;
    const long long started = transfertest::nowMs();
    run(*search);
    EXPECT_LT(transfertest::nowMs() - started, 4000);
    EXPECT_EQ(search->outcome(), JobOutcome::Succeeded);

    // Same switch, but the name is never listed. Switching off the pause after a hit must not turn
    // the polling into a tight loop, so three attempts still take at least 1200 ms.
    auto miss = poll("KESTO_UPGRADE_done");
    miss->pauseAfterSeen = false;
    const long long missStarted = transfertest::nowMs();
    run(*miss);
    EXPECT_EQ(miss->outcome(), JobOutcome::PollsExhausted);
    EXPECT_GE(transfertest::nowMs() - missStarted, kAttempts * kPauseMs);
}

TEST_F(PollingTest, NeverListedTimesOutAfterAllAttempts) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto search = poll("KESTO_UPGRADE_done");
    const long long started = transfertest::nowMs();
    run(*search);
    // A pause follows the last attempt too: three attempts give 3 x 400 = 1200 ms, not the 800 ms
    // of two gaps between them.
    EXPECT_GE(transfertest::nowMs() - started, kAttempts * kPauseMs);
    EXPECT_TRUE(search->timedOut);
    EXPECT_EQ(static_cast<std::size_t>(kAttempts), countCommands("NLST"));
    // Every attempt opens a connection of its own instead of keeping one open through the pauses.
    EXPECT_EQ(static_cast<std::size_t>(kAttempts), device_->events("CONNECT").size());
    EXPECT_FALSE(listingFileLeft());
}

TEST_F(PollingTest, NameThatAppearsForTheLastAttemptCountsAsFound) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The file appears during the pause after the second attempt, whose
    // connection has been closed by then; the pause leaves a busy machine
    // enough time for that.
    auto search = poll("KESTO_UPGRADE_done", 1200);
    // Acts as the device's side while run() blocks this thread. It waits for kAttempts - 1 = 2
    // closed connections and then creates the file for the third listing. The 10 s limit lets the
    // thread end, and join() return, even if the job never gets that far.
    std::thread device([this] {
        if (device_->waitForEvents("DISCONNECT", kAttempts - 1, 10000)) {
            transfertest::writeFile(device_->path("/tmp/KESTO_UPGRADE_done"), "");
        }
    });
    run(*search);
    device.join();
    EXPECT_FALSE(search->timedOut);
    // Three listings show that the first two really missed; a file created too early would have
    // ended the polling sooner.
    EXPECT_EQ(static_cast<std::size_t>(kAttempts), countCommands("NLST"));
}

TEST_F(PollingTest, UnreachableDeviceTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Nothing is expected to listen on port 1 of the loopback address, so connecting fails quickly
    // and the time goes into the pauses. A failed connection uses up an attempt just as a miss
    // does, and after three of them the job reports a timeout.
    auto search = transfertest::makeJob(FtpJobThread::kSearchJob, "127.0.0.1", "1", kFactory);
    search->remoteName = "KESTO_UPGRADE.tar";
    search->useSystemDir = 0;
    search->pollPauseMs = 50;
    search->pollAttempts = kAttempts;
    run(*search);
    EXPECT_TRUE(search->timedOut);
    EXPECT_FALSE(listingFileLeft());
}

// ---------------------------------------------------------------------------
// Removing a file, and listings into a file of the owner's choice

TEST_F(JobTest, DeleteJobRemovesTheFileAndAMissingFileIsNoFailure) {
    ASSERT_NO_FATAL_FAILURE(start());
    transfertest::writeFile(device_->path("/tmp/KESTO_UPGRADE_done"), "");
    for (int round = 0; round < 2; ++round) {  // present, then already gone
        // A new job for each round. The second one asks for a file that the first has removed, and
        // its outcome is still Succeeded: what counts is that the file is gone afterwards.
        auto remove = job(FtpJobThread::kDeleteJob);
        remove->remoteName = "KESTO_UPGRADE_done";
        EXPECT_EQ("", run(*remove)) << "no trace of its own";
        EXPECT_EQ(remove->outcome(), JobOutcome::Succeeded) << "round " << round;
        EXPECT_FALSE(transfertest::fileExists(device_->path("/tmp/KESTO_UPGRADE_done")));
    }
    // Both rounds must have sent the command, so the second success does not come from skipping
    // the request.
    EXPECT_EQ(countCommands("DELE KESTO_UPGRADE_done"), 2u);
}

TEST_F(JobTest, DeleteJobWithoutADeviceIsAConnectionFailure) {
    // start() was not called and device_ is null, so the job is made by address. The outcome keeps
    // an unreachable device apart from a file that was already missing, which counts as success.
    auto remove = transfertest::makeJob(FtpJobThread::kDeleteJob, "127.0.0.1", "1", kFactory);
    remove->remoteName = "KESTO_UPGRADE_done";
    run(*remove);
    EXPECT_EQ(remove->outcome(), JobOutcome::ConnectFailed);
}

// ---------------------------------------------------------------------------
// Reading a small file into memory

TEST_F(JobTest, ReadJobBringsASmallFileIntoMemoryAndNoMore) {
    // Longer than FtpJobThread::kReadLimit, so the job has to cut the file. The expected text is
    // computed from the same constant and follows it if the limit changes.
    const std::string big(10000, 'v');
    const struct {
        const char* name;
        std::vector<std::string> device;
        std::string content;  // written to the device's file first; "-": no file
        const char* remote;
        JobOutcome outcome;
        std::string read;
    } cases[] = {
        {"a version file", {"--generation", "rx350"}, "RX350 3.4.2\nbuild 7\n", "/etc/version",
         JobOutcome::Succeeded, "RX350 3.4.2\nbuild 7\n"},
        {"an empty file", {"--generation", "rx350"}, "", "/etc/version", JobOutcome::Succeeded, ""},
        {"longer than the limit: its first 4 KiB", {"--generation", "rx350"}, big,
         "/etc/version", JobOutcome::Succeeded, big.substr(0, FtpJobThread::kReadLimit)},
        {"no such file", {"--generation", "rx350"}, "-", "/etc/no-such-file", JobOutcome::NotFound,
         ""},
        {"the device refuses to send it", {"--generation", "rx350", "--fault", "refuse-retr"},
         "RX350 3.4.2\n", "/etc/version", JobOutcome::NotFound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case, since the fault option is fixed when a device starts and
        // countCommands() would otherwise include the commands of earlier cases.
        ASSERT_NO_FATAL_FAILURE(start(c.device));
        if (c.content != "-") transfertest::writeFile(device_->path(c.remote), c.content);
        auto read = job(FtpJobThread::kReadJob);
        // A read takes the full path in remoteName; useSystemDir is not set for it.
        read->remoteName = c.remote;
        EXPECT_EQ("", run(*read)) << "no trace of its own";
        EXPECT_EQ(read->outcome(), c.outcome) << describe(read->outcome());
        // Checked for failures as well: after NotFound the content must be empty. An empty file
        // gives the same content, so an owner needs the outcome to tell the two apart.
        EXPECT_EQ(read->content, c.read);
        EXPECT_EQ(countCommands("STOR"), 0u) << "a read stores nothing";
    }
}

TEST_F(JobTest, ReadJobWithoutADeviceIsAConnectionFailure) {
    auto read = transfertest::makeJob(FtpJobThread::kReadJob, "127.0.0.1", "1", kFactory);
    read->remoteName = "/etc/version";
    run(*read);
    EXPECT_EQ(read->outcome(), JobOutcome::ConnectFailed);
}

TEST_F(JobTest, SearchWithItsOwnListingFileLeavesTheSharedOneAlone) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Stands in for a listing that another job is still using. A search without a path of its own
    // uses this file name and removes it when done, so sharing it would destroy the other job's
    // data.
    transfertest::writeFile(work_.file(FtpJobThread::kListingFileName), "another job's listing");
    auto search = job(FtpJobThread::kSearchJob);
    search->remoteName = "KESTO_ZB4410";
    search->useSystemDir = 1;
    // Has to be set before the job runs. The search writes its listing here, reads it back and
    // deletes it.
    search->listingPath = wxString(work_.file("own-listing"));
    run(*search);
    EXPECT_EQ(search->outcome(), JobOutcome::Succeeded);
    EXPECT_EQ(transfertest::readFile(work_.file(FtpJobThread::kListingFileName)),
              "another job's listing");
    EXPECT_FALSE(transfertest::fileExists(work_.file("own-listing"))) << "removed after use";
}

// ---------------------------------------------------------------------------
// Life cycle and hooks

TEST_F(JobTest, UnknownJobKindEndsAtOnceSendingNothing) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto nothing = job(7);
    nothing->remoteName = "KESTO_ZB4410";
    // Set to a stale value on purpose: a job clears timedOut when it starts, even if its kind then
    // gives it nothing to do.
    nothing->timedOut = true;
    const long long started = transfertest::nowMs();
    EXPECT_EQ("", run(*nothing));
    EXPECT_LT(transfertest::nowMs() - started, 2000);
    EXPECT_FALSE(nothing->timedOut);
    EXPECT_EQ(0, nothing->found);
    EXPECT_TRUE(device_->events("CONNECT").empty());
}

TEST_F(JobTest, JobThatNeverStartsIsVisibleToItsOwner) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Not prepared: no thread exists, startJob says so and nothing runs.
    FtpJobThread unprepared;
    unprepared.host = "127.0.0.1";
    unprepared.port = device_->portText();
    // A return value of 0 tells the owner that there is no thread to wait for. The ran flag
    // staying false says the same afterwards, while run() demands true for jobs that did start.
    EXPECT_EQ(0, startJob(unprepared));
    EXPECT_FALSE(unprepared.IsRunning());
    EXPECT_FALSE(unprepared.ran.load());

    // Prepared but dropped before its start: released without running.
    {
        auto dropped = job(FtpJobThread::kSearchJob);
        dropped->remoteName = "ethers";
        dropped->useSystemDir = 1;
    }
    // The block above has ended, so the dropped job is already destroyed here; neither it nor the
    // unprepared one may have contacted the device.
    EXPECT_TRUE(device_->events("CONNECT").empty());
}

// A file name that the device watches for in "/tmp" and the program it starts when that file is
// stored.
struct HookCase {
    const char* label;
    const char* remoteName;
    const char* program;
};

class HookTest : public JobTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookTest, StoringTheTriggerFileStartsTheDeviceProgram) {
    const HookCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string local = work_.file(c.remoteName);
    // An empty file is enough, because the name triggers the program and not the content.
    transfertest::writeFile(local, "");
    auto upload = job(FtpJobThread::kUploadJob);
    upload->remoteName = c.remoteName;
    upload->localPath = local;
    upload->useSystemDir = 0;
    run(*upload);
    // The device starts the program on its own after the STOR, possibly later than the job's end,
    // so the test waits for the event instead of looking once. The event log is printed if it
    // never comes.
    ASSERT_TRUE(device_->waitForEvents("HOOK-START", 1, 5000))
        << transfertest::readFile(device_->root() + "/../events.log");
    const std::string started = device_->events("HOOK-START").front();
    // The program must receive the stored file's path as its argument, for example
    // "/bin/fwupgrade2 /tmp/KESTO_UPGRADE_go".
    EXPECT_NE(std::string::npos, started.find(std::string(c.program) + " /tmp/" + c.remoteName))
        << started;
}

INSTANTIATE_TEST_SUITE_P(
    Hooks, HookTest,
    ::testing::Values(HookCase{"Upgrade", "KESTO_UPGRADE_go", "/bin/fwupgrade2"},
                      HookCase{"Reset", "reset", "/sbin/kreset"}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return info.param.label; });

}  // namespace
