// What a rollout decides per device, through upgrade::Rollout on one
// simulated device at a time: the proof after the restart (the version
// sent is the version running), devices already current left alone, an
// upgrade that never got its reset finished, and the came-back deadline
// held as a whole. Each row reads the device's own event log.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "payload/embedded.h"
#include "payload/staging.h"
#include "settings/settings.h"
#include "tests/support/device_support.h"
#include "transfer/socket_limits.h"
#include "upgrade/engine.h"
#include "upgrade/rollout.h"

namespace {

using upgrade::DeviceReport;
using upgrade::Result;

constexpr transfer::FtpLimits kShortLimits{2000, 3000, 3000};
// Each wait in /tmp may take a minute: the simulated device unpacks with a
// real gunzip and tar, which a loaded machine slows several times over.
constexpr upgrade::RunLimits kQuickPace{100, 300, 60000, 200, false, 180000, kShortLimits};

const std::string& carried350() { return upgrade::carriedVersion(upgrade::Generation::Rx350); }

// Options of a device that boots from the package the program carries: it
// already runs what would be sent.
std::vector<std::string> fromCarriedPackage(std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--factory-package", QV_FIRMWARE_PACKAGE2};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// The steps a device's progress went through after its reset request.
class StepRecorder : public upgrade::RolloutObserver {
public:
    void progress(const upgrade::DeviceAddress&, upgrade::Phase phase, const std::string& step,
                  int percent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (phase != upgrade::Phase::Finished) return;
        if (steps_.empty() || steps_.back().first != step) steps_.push_back({step, percent});
    }
    std::vector<std::pair<std::string, int>> steps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, int>> steps_;
};

class RolloutFixture : public ::testing::Test {
protected:

    void startDevice(std::vector<std::string> options) {
        for (const char* quick : {"--flash-speed", "4", "--restart-outage", "0.3",
                                  "--reboot-outage", "0.5"})
            options.emplace_back(quick);
        device = std::make_unique<testsupport::SimDevice>(options);
        ASSERT_TRUE(device->ready()) << "the simulated device did not start";
    }

    DeviceReport run(bool force = false, int backWithin = 30) {
        upgrade::Rollout fleet({{"127.0.0.1", device->portText()}}, options(force, backWithin),
                               restart);
        std::vector<DeviceReport> rows = fleet.run();
        return rows.empty() ? DeviceReport{} : rows[0];
    }

    upgrade::RolloutOptions options(bool force = false, int backWithin = 30) {
        upgrade::RolloutOptions options;
        options.parallel = 1;
        options.password = quelvard::factoryPassword();
        options.limits = kQuickPace;
        options.limits.backWithinMs = backWithin * 1000;
        options.workDir = dir.file("work");
        options.force = force;
        options.versionMemoryDir = dir.file("before");
        return options;
    }

    // Details of the STORED events, in order.
    std::vector<std::string> stored() const { return device->events("STORED"); }
    bool storedAny(const std::string& path) const {
        for (const std::string& s : stored())
            if (s.find(" " + path + " ") != std::string::npos) return true;
        return false;
    }

    testsupport::ScopedWorkDir dir;
    std::unique_ptr<testsupport::SimDevice> device;
    StepRecorder restart;
};

TEST(CarriedVersion, IsTheFirstLineOfEachPackagesVersionFile) {
    // Read from the packages themselves: a stale copy of the version
    // anywhere else would make every device look current or never current.
    EXPECT_EQ(upgrade::carriedVersion(upgrade::Generation::Rx350), "RX350 3.4.2");
    EXPECT_EQ(upgrade::carriedVersion(upgrade::Generation::Rx210), "RX210 2.8.14");
    EXPECT_EQ(upgrade::carriedVersion(upgrade::Generation::Unknown), "");
    EXPECT_EQ(payload::firstLine("RX350 3.4.2\r\nbuild 7\n"), "RX350 3.4.2");
    EXPECT_EQ(payload::firstLine("RX350 3.4.2  \n"), "RX350 3.4.2");
    EXPECT_EQ(payload::firstLine(""), "");
    const payload::EmbeddedItem script = payload::upgraderScript();
    EXPECT_EQ(payload::packageVersion(script), "") << "not a package: no version, no crash";
    const unsigned char cut[] = {0x1f, 0x8b, 0x08, 0x00};
    EXPECT_EQ(payload::packageVersion({cut, sizeof cut}), "");
}

struct RolloutCase {
    const char* name;
    std::vector<std::string> device;
    bool plantDoneMarker;  // a written firmware waiting for its reset
    bool force;
    Result result;
    std::string detail;
    std::string before;
    std::string after;
    bool packageSent;
    bool resetSent;
    int backWithin = 30;  // the came-back limit, in seconds
    friend void PrintTo(const RolloutCase& c, std::ostream* os) { *os << c.name; }
};

class RolloutTable : public RolloutFixture, public ::testing::WithParamInterface<RolloutCase> {};

TEST_P(RolloutTable, ResultAndWhatTheDeviceReceived) {
    const RolloutCase& c = GetParam();
    startDevice(c.device);
    if (c.plantDoneMarker) testsupport::writeFile(device->path("/tmp/KESTO_UPGRADE_done"), "");
    const auto start = std::chrono::steady_clock::now();
    const DeviceReport row = run(c.force, c.backWithin);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The slowest rows: the device's own work within its two waits in /tmp,
    // then the came-back limit with one tick's bookkeeping.
    EXPECT_LT(seconds, 2 * kQuickPace.waitMs / 1000.0 + c.backWithin + 1.0);

    EXPECT_EQ(upgrade::describe(row.result), std::string(upgrade::describe(c.result)));
    // A failure's words start with what happened and go on with what to do.
    EXPECT_EQ(row.detail.substr(0, c.detail.size()), c.detail) << row.detail;
    if (c.result == Result::Failed) EXPECT_NE(row.detail.find(": ", c.detail.size()), std::string::npos) << row.detail;
    else EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.firmwareBefore, c.before);
    EXPECT_EQ(row.firmwareAfter, c.after);
    EXPECT_EQ(storedAny("/tmp/KESTO_UPGRADE.pkg"), c.packageSent);
    EXPECT_EQ(storedAny("/tmp/reset"), c.resetSent);
    if (c.result == Result::Current) {
        EXPECT_TRUE(stored().empty()) << "a current device is not written to";
        EXPECT_TRUE(device->events("REBOOT").empty());
        EXPECT_LT(seconds, 5.0) << "a current device takes seconds";
    }
    // The result rests on the evidence the run carries: a restart only
    // after the device went away at the connection level and came back
    // without its reset request.
    std::vector<upgrade::DeviceState> states;
    for (const upgrade::Evidence& step : row.evidence) {
        states.push_back(step.state);
        EXPECT_FALSE(step.seen.empty());
        EXPECT_EQ(step.seen.find("engine fault"), std::string::npos) << step.seen;
    }
    const bool restarted =
        std::find(states.begin(), states.end(), upgrade::DeviceState::Restarted) != states.end();
    EXPECT_EQ(restarted, c.result == Result::Upgraded && c.resetSent);
    if (restarted) {
        const auto gone = std::find(states.begin(), states.end(), upgrade::DeviceState::Gone);
        const auto back = std::find(states.begin(), states.end(), upgrade::DeviceState::Back);
        EXPECT_TRUE(gone < back && back < states.end()) << "gone, then back, then restarted";
    }
    if (c.result == Result::Upgraded) {
        // The proof came after a boot of the version sent.
        const std::vector<std::string> boots = device->events("BOOT");
        ASSERT_GE(boots.size(), 2u);
        EXPECT_NE(boots.back().find("version=" + carried350()), std::string::npos) << boots.back();
        // The restart was followed step by step, up to 100 %.
        const std::vector<std::pair<std::string, int>> expected = {
            {"restarting", 90}, {"gone", 93}, {"back", 96}, {"proven", 100}};
        EXPECT_EQ(restart.steps(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rollout, RolloutTable,
    ::testing::Values(
        RolloutCase{"UpgradedAndProven", {"--generation", "rx350"}, false, false, Result::Upgraded,
                    "", "RX350 factory", "RX350 3.4.2", true, true},
        // The new image fails its first boot and the device runs its old one.
        RolloutCase{"FallsBackToItsOldImage",
                    {"--generation", "rx350", "--fault", "fall-back"}, false, false,
                    Result::Failed, "came back running RX350 factory, not RX350 3.4.2",
                    "RX350 factory", "RX350 factory", true, true},
        RolloutCase{"AlreadyCurrent", fromCarriedPackage(), false, false, Result::Current, "",
                    "RX350 3.4.2", "", false, false},
        RolloutCase{"ForcedEvenThoughCurrent", fromCarriedPackage(), false, true,
                    Result::Upgraded, "", "RX350 3.4.2", "RX350 3.4.2", true, true},
        // Written, never reset: only the reset is missing.
        RolloutCase{"DoneMarkerWaitingIsFinished", fromCarriedPackage(), true, false,
                    Result::Upgraded, "finished an upgrade written earlier", "RX350 3.4.2", "RX350 3.4.2", false, true},
        // A version file the device will not give is "no version" ("-"):
        // such a device is upgraded, and cannot be proven to run what was
        // sent (asked again until the came-back time is up).
        RolloutCase{"VersionFileUnreadable",
                    {"--generation", "rx350", "--fault", "refuse-retr"}, false, false,
                    Result::Failed, "came back running no version, not RX350 3.4.2", "-", "-",
                    true, true},
        // A device that cannot list its /tmp is never taken for current:
        // an upgrade waiting there would go unseen.
        RolloutCase{"TmpCannotBeListed", fromCarriedPackage({"--fault", "refuse-list-tmp"}), true,
                    false, Result::Failed, "/tmp could not be listed", "RX350 3.4.2", "", false,
                    false},
        // A version read that the device refuses once after its restart is
        // asked again, not taken for the wrong version.
        RolloutCase{"VersionReadRefusedOnceAfterTheRestart",
                    {"--generation", "rx350", "--fault", "refuse-retr-once-after-reboot"}, false,
                    false, Result::Upgraded, "", "RX350 factory", "RX350 3.4.2", true, true},
        // A device that stores the reset request and never restarts: its
        // marker and the new version (written before the reset) are there,
        // but it never went away.
        RolloutCase{"ResetIgnored", {"--generation", "rx350", "--fault", "ignore-reset"}, false,
                    false, Result::Failed, "did not restart", "RX350 factory", "", true, true, 6},
        // ...and turns down one connection's logins just after the reset (a
        // busy server): a refused login is an answer, not a restart.
        RolloutCase{"ResetIgnoredLoginsRefusedOnce",
                    {"--generation", "rx350", "--fault", "ignore-reset", "--fault",
                     "refuse-logins-after-reset"},
                    false, false, Result::Failed, "did not restart", "RX350 factory", "", true,
                    true, 6},
        // The device unpacks between two listings of /tmp: the done marker
        // (proven absent before the trigger) shows the work done.
        RolloutCase{"FastFlash", {"--generation", "rx350", "--flash-speed", "0"}, false, false,
                    Result::Upgraded, "", "RX350 factory", "RX350 3.4.2", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Phases as they came, for a test that acts at one of them.
class PhaseWatch : public upgrade::RolloutObserver {
public:
    void progress(const upgrade::DeviceAddress&, upgrade::Phase phase, const std::string&,
                  int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = phase;
    }
    upgrade::Phase last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }

private:
    std::mutex mutex_;
    upgrade::Phase last_ = upgrade::Phase::Checking;
};

// A run stopped while the device writes its flash is not a failure like
// any other: the device goes on writing and waits for its restart. The row
// says so, and the next run sends the restart and reports the version the
// device ran before the first run, not the one it wrote.
TEST_F(RolloutFixture, StoppedWhileWritingIsInterruptedAndTheNextRunFinishesIt) {
    startDevice({"--generation", "rx350", "--flash-speed", "1"});
    PhaseWatch watch;
    upgrade::Rollout first({{"127.0.0.1", device->portText()}}, options(), watch);
    std::vector<DeviceReport> rows;
    std::thread running([&] { rows = first.run(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watch.last() != upgrade::Phase::WaitingDone && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first.cancel();
    running.join();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].result, Result::Interrupted) << rows[0].detail;
    EXPECT_FALSE(rows[0].succeeded());
    EXPECT_TRUE(rows[0].needsAnotherRun());
    EXPECT_NE(rows[0].detail.find("do not switch it off"), std::string::npos) << rows[0].detail;
    EXPECT_NE(rows[0].detail.find("run again"), std::string::npos) << rows[0].detail;
    EXPECT_FALSE(storedAny("/tmp/reset")) << "a stopped run stores nothing more";

    // The device finishes on its own and waits for its restart.
    const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!testsupport::fileExists(device->path("/tmp/KESTO_UPGRADE_done")) &&
           std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(testsupport::fileExists(device->path("/tmp/KESTO_UPGRADE_done")));

    const DeviceReport second = run();
    EXPECT_EQ(second.result, Result::Upgraded) << second.detail;
    EXPECT_TRUE(second.finishedWritten);
    EXPECT_EQ(second.firmwareBefore, "RX350 factory") << "the version before the first run";
    EXPECT_EQ(second.firmwareAfter, carried350());

    // Proven: nothing is kept for the device any more.
    const DeviceReport third = run();
    EXPECT_EQ(third.result, Result::Current);
    EXPECT_FALSE(testsupport::fileExists(dir.file("before") + "/127.0.0.1_" + device->portText()));
}

// A device that keeps /tmp across its restart: after a proven upgrade the
// run removes the done marker it caused, so the next run finds the device
// current instead of an upgrade waiting for its reset.
TEST_F(RolloutFixture, DeviceThatKeepsTmpIsCurrentOnTheNextRun) {
    startDevice({"--generation", "rx350", "--keep-tmp"});
    const DeviceReport first = run();
    ASSERT_EQ(first.result, Result::Upgraded) << first.detail;
    const std::size_t storedAfterFirst = stored().size();
    const std::size_t bootsAfterFirst = device->events("BOOT").size();

    const DeviceReport second = run();
    EXPECT_EQ(second.result, Result::Current) << second.detail;
    EXPECT_EQ(stored().size(), storedAfterFirst) << "the second run stored something";
    EXPECT_EQ(device->events("BOOT").size(), bootsAfterFirst) << "the second run restarted it";
}

// The came-back deadline holds as a whole: a device whose server accepts
// connections after its restart and never answers would hold a login for
// the full reply limit (20 s) past the deadline.
TEST_F(RolloutFixture, CameBackDeadlineHoldsAsAWhole) {
    startDevice({"--generation", "rx350", "--fault", "hang-after-reboot"});
    upgrade::Observer quiet;
    // The product's own limits: a login that ran on would hold a whole
    // reply limit (20 s) past the deadline.
    upgrade::RunLimits limits = kQuickPace;
    limits.ftp = transfer::kDeviceLimits;
    upgrade::Engine engine(
        upgrade::Target{"127.0.0.1", device->portText(), quelvard::factoryPassword()},
        upgrade::WorkFiles{dir.path(), dir.file("KESTO_UPGRADE.pkg"), dir.file("listing")},
        limits, quiet);
    testsupport::writeFile(dir.file("KESTO_UPGRADE_go"), "");
    testsupport::writeFile(dir.file("reset"), "");
    payload::stageItem(dir.file("fwupgrade2"), payload::upgraderScript());
    ASSERT_EQ(engine.verify(), upgrade::VerifyOutcome::Rx350);
    ASSERT_EQ(engine.upgrade(upgrade::Generation::Rx350), upgrade::UpgradeOutcome::ResetStored);

    const int withinMs = 10000;
    const auto start = std::chrono::steady_clock::now();
    const upgrade::ReturnOutcome back =
        engine.confirmReturn(upgrade::Generation::Rx350, withinMs, carried350());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(back, upgrade::ReturnOutcome::DidNotComeBack) << upgrade::describe(back);
    EXPECT_LT(seconds, withinMs / 1000.0 + kQuickPace.tickMs / 1000.0 + 1.0)
        << "a login ran past the deadline";
    EXPECT_GE(seconds, withinMs / 1000.0 - 0.5);
}

}  // namespace
