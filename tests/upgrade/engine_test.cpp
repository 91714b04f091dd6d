// The upgrade engine without any window: every fault a device can show,
// from a refused login to a reset request the device will not take, as one
// table against the simulated device. For each row: the outcomes, no wait
// past the limits, "Firmware upgraded!" only when the device finished and
// stored the reset request, and the device's own log of what it received.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "payload/embedded.h"
#include "payload/staging.h"
#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "transfer/socket_limits.h"
#include "upgrade/engine.h"

namespace {

using upgrade::UpgradeOutcome;
using upgrade::VerifyOutcome;
using Events = std::vector<std::pair<std::string, std::string>>;

// Index of the first event of kind whose details contain text, at or after
// from; -1 when there is none.
int findEvent(const Events& events, const std::string& kind, const std::string& text,
              int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(events.size()); ++i)
        if (events[i].first == kind && events[i].second.find(text) != std::string::npos) return i;
    return -1;
}

class Recorder : public upgrade::Observer {
public:
    void progress(const upgrade::Progress& now) override {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.push_back(now);
    }
    void upgradeFailed(upgrade::UpgradeOutcome, upgrade::FailedStep step) override {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(step);
    }
    void evidence(const upgrade::Evidence& step) override {
        std::lock_guard<std::mutex> lock(mutex_);
        evidence_.push_back(step);
    }
    std::vector<upgrade::Progress> progressed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    std::vector<upgrade::FailedStep> failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    std::vector<upgrade::Evidence> evidence() {
        std::lock_guard<std::mutex> lock(mutex_);
        return evidence_;
    }
    // The upgrade reached its end: the reset stored.
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::any_of(progress_.begin(), progress_.end(), [](const upgrade::Progress& p) {
            return p.phase == upgrade::Phase::Finished && p.percent == 100;
        });
    }
    void trace(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        trace_ += text;
    }
    std::string traced() {
        std::lock_guard<std::mutex> lock(mutex_);
        return trace_;
    }

private:
    std::mutex mutex_;
    std::vector<upgrade::Progress> progress_;
    std::vector<upgrade::FailedStep> failures_;
    std::vector<upgrade::Evidence> evidence_;
    std::string trace_;
};

// Short transfer limits and quick polls, so that every row ends in seconds.
constexpr transfer::FtpLimits kShortLimits{2000, 3000, 3000, 8000};
constexpr upgrade::RunLimits kQuickPace{100, 300, 20000, 200, true, 180000, kShortLimits};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        payload::stageItem(dir.file("fwupgrade2"), payload::upgraderScript());
        testsupport::writeFile(dir.file("KESTO_UPGRADE_go"), "");
        testsupport::writeFile(dir.file("reset"), "");
    }

    void startDevice(const std::vector<std::string>& options) {
        device = std::make_unique<testsupport::SimDevice>(options);
        ASSERT_TRUE(device->ready()) << "the simulated device did not start";
    }
    upgrade::Engine& engine() {
        if (!engine_) {
            engine_ = std::make_unique<upgrade::Engine>(
                upgrade::Target{"127.0.0.1", device->portText(), quelvard::factoryPassword()},
                upgrade::WorkFiles{dir.path(), dir.file("KESTO_UPGRADE.pkg"), wxEmptyString},
                kQuickPace, recorder);
        }
        return *engine_;
    }

    testsupport::ScopedWorkDir dir;
    std::unique_ptr<testsupport::SimDevice> device;
    Recorder recorder;
    std::unique_ptr<upgrade::Engine> engine_;
};

struct FaultCase {
    const char* name;
    std::vector<std::string> options;
    bool leftoverDoneMarker;
    VerifyOutcome verify;
    UpgradeOutcome upgrade;  // when verified
    // The most the row may take, in seconds: what the short limits above
    // allow for its fault. The slowest rows: a wait in /tmp to its 20 s
    // deadline (one second's grace), or the device's own work at 2 MB/s.
    double bound = 45.0;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class FaultTableTest : public EngineFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTableTest, OutcomesTimeAndWhatTheDeviceReceived) {
    const FaultCase& c = GetParam();
    std::vector<std::string> options = {"--flash-speed", "2", "--restart-outage", "1",
                                        "--reboot-outage", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    startDevice(options);
    if (c.leftoverDoneMarker) testsupport::writeFile(device->path("/tmp/KESTO_UPGRADE_done"), "");

    const auto start = std::chrono::steady_clock::now();
    const VerifyOutcome verified = engine().verify();
    ASSERT_EQ(verified, c.verify) << upgrade::describe(verified);
    const bool generationFound = verified == VerifyOutcome::Rx350 || verified == VerifyOutcome::Rx210;
    UpgradeOutcome upgraded = UpgradeOutcome::Cancelled;
    if (generationFound) {
        upgraded = engine().upgrade(engine().generation());
        EXPECT_EQ(upgraded, c.upgrade) << upgrade::describe(upgraded);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(seconds, c.bound) << "took " << seconds << " s, bound " << c.bound << " s";

    const bool success = generationFound && upgraded == UpgradeOutcome::ResetStored;
    EXPECT_EQ(recorder.finished(), success);
    if (generationFound && !success) {
        EXPECT_EQ(recorder.failures().size(), 1u) << "a failure is told once";
    }
    // Every transition names its evidence, and the engine made no
    // transition its machine does not allow.
    for (const upgrade::Evidence& step : recorder.evidence()) {
        EXPECT_FALSE(step.seen.empty()) << upgrade::describe(step.state);
        EXPECT_EQ(step.seen.find("engine fault"), std::string::npos) << step.seen;
    }
    if (success) {
        ASSERT_FALSE(recorder.evidence().empty());
        EXPECT_EQ(recorder.evidence().back().state, upgrade::DeviceState::ResetStored);
    }

    // What the device received.
    EXPECT_TRUE(device->waitForSessionsEnded(3000)) << "the tool left a session open";
    const Events events = device->events();
    const int trigger = findEvent(events, "STORED", " /tmp/KESTO_UPGRADE_go ");
    const int reset = findEvent(events, "STORED", " /tmp/reset ");
    if (success) {
        ASSERT_GE(trigger, 0);
        const int clear = findEvent(events, "CMD", "DELE KESTO_UPGRADE_done");
        EXPECT_GE(clear, 0) << "an old done marker is removed first";
        EXPECT_LT(clear, trigger);
        // The device's own view of its /tmp: the archive was unpacked and
        // removed, then this run's done marker was made; only then the reset.
        const int archiveGone = findEvent(events, "FILE-GONE", "/tmp/KESTO_UPGRADE.tar", trigger);
        const int doneMade = findEvent(events, "FILE-NEW", "/tmp/KESTO_UPGRADE_done", trigger);
        ASSERT_GE(archiveGone, 0);
        ASSERT_GE(doneMade, 0);
        EXPECT_GT(reset, archiveGone) << "reset request while the flash was being written";
        EXPECT_GT(reset, doneMade);
    } else {
        EXPECT_EQ(reset, -1) << "no reset request stored";
    }
    const bool failedBeforeTrigger = c.upgrade == UpgradeOutcome::ScriptRefused ||
                                     c.upgrade == UpgradeOutcome::ChmodRefused ||
                                     c.upgrade == UpgradeOutcome::PackageRefused ||
                                     c.upgrade == UpgradeOutcome::MarkerNotCleared;
    if (!generationFound || failedBeforeTrigger) {
        EXPECT_EQ(trigger, -1) << "the installer was never started";
        EXPECT_EQ(findEvent(events, "HOOK-START", "/bin/fwupgrade2"), -1);
    }
    if (c.upgrade == UpgradeOutcome::ScriptRefused || c.upgrade == UpgradeOutcome::ChmodRefused) {
        EXPECT_EQ(findEvent(events, "STORED", " /tmp/KESTO_UPGRADE.pkg "), -1)
            << "nothing more is stored after a failed upgrader";
    }
    EXPECT_EQ(recorder.traced().find(quelvard::factoryPassword()), std::string::npos);
}

const std::vector<std::string> kRx350 = {"--generation", "rx350"};
const std::vector<std::string> kRx210 = {"--generation", "rx210"};

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FaultTableTest,
    ::testing::Values(
        FaultCase{"RefusedLogin", with(kRx350, {"--fault", "refuse-login"}), false,
                  VerifyOutcome::LoginRefused, UpgradeOutcome::Cancelled},
        FaultCase{"ServerNeverAnswers", with(kRx350, {"--fault", "never-answer"}), false,
                  VerifyOutcome::NotReachable, UpgradeOutcome::Cancelled},
        FaultCase{"NoMarker", {"--generation", "none"}, false, VerifyOutcome::NoMarker,
                  UpgradeOutcome::Cancelled},
        FaultCase{"ScriptUploadCut",
                  with(kRx350, {"--fault", "drop-control-mid-upload", "--fault-file", "fwupgrade2",
                                "--drop-after", "256"}),
                  false, VerifyOutcome::Rx350, UpgradeOutcome::ScriptRefused},
        FaultCase{"ChmodRefused", with(kRx350, {"--fault", "refuse-chmod"}), false,
                  VerifyOutcome::Rx350, UpgradeOutcome::ChmodRefused},
        FaultCase{"PackageControlConnectionCut",
                  with(kRx210, {"--fault", "drop-control-mid-upload", "--fault-file",
                                "KESTO_UPGRADE.pkg"}),
                  false, VerifyOutcome::Rx210, UpgradeOutcome::PackageRefused},
        FaultCase{"PackageDataConnectionCut",
                  with(kRx350, {"--fault", "drop-data-mid-upload", "--fault-file",
                                "KESTO_UPGRADE.pkg"}),
                  false, VerifyOutcome::Rx350, UpgradeOutcome::PackageRefused},
        FaultCase{"PackageRefused",
                  with(kRx210, {"--fault", "refuse-store", "--fault-file", "KESTO_UPGRADE.pkg"}),
                  false, VerifyOutcome::Rx210, UpgradeOutcome::PackageRefused},
        // The device stops reading half-way and closes nothing.
        FaultCase{"PackageUploadStalls",
                  with(kRx210, {"--fault", "stall-upload", "--fault-file", "KESTO_UPGRADE.pkg"}),
                  false, VerifyOutcome::Rx210, UpgradeOutcome::PackageRefused},
        FaultCase{"TriggerRefused",
                  with(kRx210, {"--fault", "refuse-store", "--fault-file", "KESTO_UPGRADE_go"}),
                  false, VerifyOutcome::Rx210, UpgradeOutcome::TriggerRefused, 8.0},
        // The device drops off just after its trigger: each look costs a
        // whole reply limit, and the wait still ends at its deadline.
        FaultCase{"DropsOffAfterTrigger", with(kRx210, {"--fault", "vanish-after-trigger"}), false,
                  VerifyOutcome::Rx210, UpgradeOutcome::StoppedAnswering, 30.0},
        // Listings a client must read with its own bounded code: a long
        // line split where the library's line buffer ends, a line no file
        // name can be, TYPE or PASV refused. Each is a look that failed.
        FaultCase{"ListingLineSplitAt1024", with(kRx350, {"--fault", "split-listing-line"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 10.0},
        FaultCase{"LongLineAmidTheListing",
                  {"--generation", "both", "--fault", "long-listing-line"}, false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 10.0},
        FaultCase{"TypeRefused", with(kRx350, {"--fault", "refuse-type"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 10.0},
        FaultCase{"PasvRefused", with(kRx350, {"--fault", "refuse-pasv"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 10.0},
        // Unpacked between two listings: the done marker ends the archive wait.
        FaultCase{"FastFlash", with(kRx350, {"--flash-speed", "0"}), false, VerifyOutcome::Rx350,
                  UpgradeOutcome::ResetStored},
        FaultCase{"NoArchive", with(kRx210, {"--fault", "no-archive"}), false, VerifyOutcome::Rx210,
                  UpgradeOutcome::NoArchive},
        FaultCase{"ResetRefused",
                  with(kRx210, {"--fault", "refuse-store", "--fault-file", "reset"}), false,
                  VerifyOutcome::Rx210, UpgradeOutcome::ResetRefused},
        FaultCase{"FtpRestartFallsOnPolls", with(kRx210, {"--restart-outage", "2"}), false,
                  VerifyOutcome::Rx210, UpgradeOutcome::ResetStored},
        FaultCase{"LeftoverDoneMarker", kRx350, true, VerifyOutcome::Rx350,
                  UpgradeOutcome::ResetStored},
        // The reset request takes longer than the pause after it: it is
        // not cut off, and success waits for it.
        FaultCase{"ResetSlowerThanThePause",
                  with(kRx210, {"--fault", "slow-store", "--fault-file", "reset"}), false,
                  VerifyOutcome::Rx210, UpgradeOutcome::ResetStored},
        // Devices that would hold the tool: each exchange is bounded as a
        // whole (reply 3 s, idle data 3 s, a listing or read 8 s here).
        FaultCase{"GreetingTricklesForever", with(kRx350, {"--fault", "trickle-greeting"}), false,
                  VerifyOutcome::NotReachable, UpgradeOutcome::Cancelled, 3.0 + 2.0},
        FaultCase{"LoginReplyNeverEnds", with(kRx350, {"--fault", "endless-reply"}), false,
                  VerifyOutcome::NotReachable, UpgradeOutcome::Cancelled, 3.0 + 2.0},
        FaultCase{"LoginReplyWithoutLineEnd", with(kRx350, {"--fault", "no-line-end"}), false,
                  VerifyOutcome::NotReachable, UpgradeOutcome::Cancelled, 3.0 + 2.0},
        // Idle data 3 s, then the final reply 3 s from the data's end.
        FaultCase{"DataConnectionSilent", with(kRx350, {"--fault", "silent-data"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 3.0 + 3.0 + 2.0},
        // Cut at the listing's size cap, then the final reply at most 3 s.
        FaultCase{"ListingNeverEnds", with(kRx350, {"--fault", "endless-listing"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 8.0 + 2.0},
        // A slow endless listing: the listing's whole-time bound.
        FaultCase{"ListingTricklesForever",
                  with(kRx350, {"--fault", "endless-listing", "--fault-rate", "200"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 8.0 + 2.0},
        // The version read keeps its 4 KiB; the device is still verified.
        FaultCase{"VersionFileNeverEnds", with(kRx350, {"--fault", "endless-version"}), false,
                  VerifyOutcome::Rx350, UpgradeOutcome::ResetStored},
        // Data connections go to the device, whatever PASV names.
        FaultCase{"PassiveReplyNamesAnotherHost", with(kRx350, {"--fault", "pasv-elsewhere"}),
                  false, VerifyOutcome::Rx350, UpgradeOutcome::ResetStored},
        // Failed looks are no misses. (A done marker is there, so that its
        // delete needs no listing; without one, the refused listing that
        // should prove it gone stops the run with MarkerNotCleared.)
        FaultCase{"TmpCannotBeListed", with(kRx210, {"--fault", "refuse-list-tmp"}), true,
                  VerifyOutcome::Rx210, UpgradeOutcome::StoppedAnswering},
        FaultCase{"TmpCannotBeListedNoMarker", with(kRx210, {"--fault", "refuse-list-tmp"}), false,
                  VerifyOutcome::Rx210, UpgradeOutcome::MarkerNotCleared},
        // An RX350 that also has /etc/ethers: a dropped first listing is
        // never followed by the search for the other marker.
        FaultCase{"FirstEtcListingDropped",
                  {"--generation", "both", "--fault", "drop-first-etc-listing"}, false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 3.0 + 2.0},
        FaultCase{"ChangeOfDirectoryRefused", with(kRx350, {"--fault", "refuse-cwd"}), false,
                  VerifyOutcome::StoppedAnswering, UpgradeOutcome::Cancelled, 3.0 + 2.0},
        // A refused delete of a marker that is still there stops the run
        // before the installer starts; with nothing there it is no error.
        FaultCase{"LeftoverDoneMarkerDeleteRefused", with(kRx350, {"--fault", "refuse-dele"}), true,
                  VerifyOutcome::Rx350, UpgradeOutcome::MarkerNotCleared},
        FaultCase{"DeleteRefusedNothingThere", with(kRx350, {"--fault", "refuse-dele"}), false,
                  VerifyOutcome::Rx350, UpgradeOutcome::ResetStored}),
    [](const auto& info) { return std::string(info.param.name); });

// A staged file that changed on this computer after verification is never
// sent: the device could not tell, and would report its work done.
TEST_F(EngineFixture, StagedFileThatChangedIsNeverSent) {
    const struct {
        const char* name;
        const std::vector<std::string>& generation;
        const char* file;
        std::function<void(const std::string&)> change;
        upgrade::FailedStep step;
    } cases[] = {
        {"package damaged", kRx210, "KESTO_UPGRADE.pkg",
         [](const std::string& path) {
             std::string bytes = testsupport::readFile(path);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
             testsupport::writeFile(path, bytes);
         },
         upgrade::FailedStep::PackageChanged},
        {"package removed", kRx350, "KESTO_UPGRADE.pkg",
         [](const std::string& path) { std::remove(path.c_str()); },
         upgrade::FailedStep::PackageChanged},
        {"upgrader cut short", kRx350, "fwupgrade2",
         [](const std::string& path) {
             testsupport::writeFile(path, testsupport::readFile(path).substr(0, 100));
         },
         upgrade::FailedStep::UpgraderChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.reset();
        startDevice(c.generation);
        const VerifyOutcome verified = engine().verify();
        ASSERT_TRUE(verified == VerifyOutcome::Rx350 || verified == VerifyOutcome::Rx210);
        c.change(dir.file(c.file));
        EXPECT_EQ(engine().upgrade(engine().generation()), UpgradeOutcome::StagedFileChanged);
        const std::vector<upgrade::FailedStep> failures = recorder.failures();
        ASSERT_FALSE(failures.empty());
        EXPECT_EQ(failures.back(), c.step);
        EXPECT_TRUE(device->events("STORED").empty()) << "something was sent";
        EXPECT_TRUE(device->events("HOOK-START").empty());
        if (std::string(c.file) == "KESTO_UPGRADE.pkg") {
            // As the status says: verifying again stages the package again.
            ASSERT_EQ(engine().verify(), verified);
            const payload::EmbeddedItem package = verified == VerifyOutcome::Rx350
                                                      ? payload::firmwarePackage2()
                                                      : payload::firmwarePackage1();
            EXPECT_EQ(payload::stagedItemIntact(dir.file(c.file), package), 1);
        }
    }
}

// A stalled upload ends within its bound: the idle limit of the data
// connection, then the reply limit for the server's final word (the
// product's figures: transfer/README.md, "Limits").
TEST_F(EngineFixture, StalledUploadEndsWithinItsBound) {
    startDevice(with(kRx210, {"--fault", "stall-upload", "--fault-file", "KESTO_UPGRADE.pkg"}));
    ASSERT_EQ(engine().verify(), VerifyOutcome::Rx210);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine().upgrade(upgrade::Generation::Rx210), UpgradeOutcome::PackageRefused);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bound = (kShortLimits.dataIdleMs + kShortLimits.replyMs) / 1000.0;
    EXPECT_LT(seconds, bound + 1.5) << "the stalled upload outlived its bound";
    EXPECT_FALSE(device->events("FAULT").empty()) << "the device never stalled";
    EXPECT_EQ(findEvent(device->events(), "CMD", "KESTO_UPGRADE_go"), -1) << "a trigger was sent";
}

// A run given up half-way stores nothing more.
TEST_F(EngineFixture, CancelDuringTheArchiveWaitStoresNothingMore) {
    startDevice(with(kRx210, {"--fault", "no-archive"}));
    ASSERT_EQ(engine().verify(), VerifyOutcome::Rx210);
    std::thread canceller([&] {
        device->waitForEvents("STORED", 2, 10000);  // package and trigger
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        engine().cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(engine().upgrade(upgrade::Generation::Rx210), UpgradeOutcome::Cancelled);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    const std::size_t stored = device->events("STORED").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(device->events("STORED").size(), stored);
    EXPECT_EQ(findEvent(device->events(), "STORED", " /tmp/reset "), -1);
}

// A marker search whose thread cannot start must not let the other marker
// decide the generation. A child process without the right to start a
// thread (an unprivileged user with no processes to spare) shows it.
TEST_F(EngineFixture, MarkerSearchThatCannotStartIsAnError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an unprivileged user";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a forked child; the plain build runs this";
#endif
    startDevice({"--generation", "both"});
    const std::string open = dir.file("open");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(92);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        if (chdir(open.c_str()) != 0) _exit(91);
        Recorder quiet;
        upgrade::Engine engine(
            upgrade::Target{"127.0.0.1", device->portText(), quelvard::factoryPassword()},
            upgrade::WorkFiles{open, open + "/KESTO_UPGRADE.pkg", wxEmptyString}, kQuickPace,
            quiet);
        _exit(engine.verify() == VerifyOutcome::SearchFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "90-92: could not set the child up; 1: another outcome";
    EXPECT_TRUE(device->events("STORED").empty());
}

// The listings go to a file; a folder that cannot take it must not turn
// into "unknown generation". Runs as an unprivileged user in a child, so
// that it holds for root (CI) too.
TEST_F(EngineFixture, UnwritableFolderIsSaidSo) {
    startDevice(kRx350);
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the unprivileged child must get in
    const auto verifyIn = [&](Recorder& observer) {
        upgrade::Engine engine(
            upgrade::Target{"127.0.0.1", device->portText(), quelvard::factoryPassword()},
            upgrade::WorkFiles{locked, locked + "/KESTO_UPGRADE.pkg", wxEmptyString}, kQuickPace,
            observer);
        return engine.verify();
    };
    if (geteuid() != 0) {
        ASSERT_EQ(chdir(locked.c_str()), 0);
        EXPECT_EQ(verifyIn(recorder), VerifyOutcome::FolderNotWritable);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        return;
    }
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow a forked child; the plain build runs this";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        if (chdir(locked.c_str()) != 0) _exit(91);
        Recorder quiet;
        _exit(verifyIn(quiet) == VerifyOutcome::FolderNotWritable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "90/91: could not drop privileges; 1: another outcome";
}

}  // namespace
