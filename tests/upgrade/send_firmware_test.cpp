// "Send firmware": whole upgrades of both generations and the failures,
// against the simulated device.
#include <algorithm>

#include <wx/timer.h>

#include "settings/settings.h"
#include "tests/support/modal_testing.h"
#include "tests/upgrade/upgrade_fixture.h"

namespace upgradetest {
namespace {

// Index of the first log event of kind whose details contain text, at or
// after from; -1 when there is none.
int findEvent(const std::vector<std::pair<std::string, std::string>>& events,
              const std::string& kind, const std::string& text, int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(events.size()); ++i)
        if (events[i].first == kind && events[i].second.find(text) != std::string::npos) return i;
    return -1;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The /etc/version that a device runs after installing the embedded
// package of that generation, read from the package itself with tar.
std::string versionInPackage(bool secondGeneration) {
    testsupport::ScopedWorkDir scratch;
    testsupport::writeFile(scratch.file("package.tar.gz"), embedded(secondGeneration));
    std::string version;
    if (FILE* pipe = popen("tar -xzOf package.tar.gz etc/version", "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) version += buffer;
        pclose(pipe);
    }
    return version;
}

class SendFirmwareTest : public DialogFixture {
protected:
    // Verifies the device and checks the verdict.
    void verify(const char* verdict) {
        click(d().verifyButton);
        ASSERT_EQ(d().verifyButton->GetLabel(), verdict);
        ASSERT_TRUE(d().sendFirmwareButton->IsThisEnabled());
    }
    // Polls every 300 ms instead of 5000 ms, for as many listings' time.
    void shortenPolling(int attempts) {
        d().pace.pollPauseMs = 300;
        d().pace.waitMs = attempts * 300;
    }
    // Sends the firmware, recording every status text shown meanwhile.
    std::string send() {
        statuses.clear();
        wxTimer watcher;
        watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            const wxString now = d().statusLabel->GetLabel();
            if (statuses.empty() || statuses.back() != now) statuses.push_back(now);
        });
        watcher.Start(200);
        std::string output = click(d().sendFirmwareButton);
        watcher.Stop();
        return output;
    }
    std::vector<wxString> statuses;
};

struct FullCase {
    const char* name;
    const char* generation;  // the device as it leaves the factory
    bool secondGeneration;
};

class FullUpgradeTest : public SendFirmwareTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullUpgradeTest, DeviceEndsWithTheNewTreeAndRebootsTheDialogClosesOnTheNextClick) {
    const FullCase& c = GetParam();
    startDevice({"--generation", c.generation, "--flash-speed", "2", "--restart-outage", "1",
                 "--reboot-outage", "1"});
    openDialogOnDevice();
    const std::string factoryVersion = testsupport::readFile(device->path("/etc/version"));
    verify(c.secondGeneration ? "Found RX350" : "Found RX210");
    shortenPolling(200);

    const std::string output = send();

    // The dialog.
    EXPECT_EQ(d().statusLabel->GetLabel(), "Firmware upgraded!");
    EXPECT_EQ(d().sendFirmwareButton->GetLabel(), "Firmware upgraded!");
    EXPECT_EQ(d().gauge1->GetValue(), 100);
    EXPECT_EQ(d().gauge2->GetValue(), 100);
    EXPECT_TRUE(d().sendFirmwareButton->IsThisEnabled());
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Sending start command... 40 secs"),
              statuses.end());

    // The device's log: the transfers in their order.
    ASSERT_TRUE(device->waitForEvents("REBOOT", 1, 20000));
    const auto events = device->events();
    const int script = findEvent(events, "STORED", " /bin/fwupgrade2 ");
    const int chmod = findEvent(events, "CMD", "SITE CHMOD 755 fwupgrade2");
    const int package = findEvent(events, "STORED", " /tmp/KESTO_UPGRADE.pkg ");
    const int trigger = findEvent(events, "STORED", " /tmp/KESTO_UPGRADE_go ");
    const int hook = findEvent(events, "HOOK-START", "/bin/fwupgrade2", trigger);
    const int reset = findEvent(events, "STORED", " /tmp/reset ");
    const int reboot = findEvent(events, "REBOOT", "", reset);
    if (c.secondGeneration) {
        EXPECT_GE(script, 0);
        EXPECT_GT(chmod, script);
        EXPECT_GT(package, chmod);
    } else {
        EXPECT_EQ(script, -1) << "no upgrader script for an RX210";
        EXPECT_EQ(chmod, -1);
    }
    EXPECT_GE(package, 0);
    EXPECT_GT(trigger, package);
    EXPECT_GT(hook, trigger);
    EXPECT_GT(reset, hook);
    EXPECT_GT(reboot, reset);

    // The device now runs the package the tool sent.
    ASSERT_TRUE(device->waitForEvents("FTP-UP", 3, 20000)) << "up, restarted, rebooted";
    EXPECT_NE(testsupport::readFile(device->path("/etc/version")), factoryVersion);
    // ...and exactly the package of its generation, whole.
    const std::string packageVersion = versionInPackage(c.secondGeneration);
    ASSERT_FALSE(packageVersion.empty());
    EXPECT_EQ(testsupport::readFile(device->path("/etc/version")), packageVersion);
    ASSERT_GE(package, 0);
    EXPECT_TRUE(contains(events[package].second,
                         " /tmp/KESTO_UPGRADE.pkg " + std::to_string(embedded(c.secondGeneration).size())))
        << events[package].second;
    EXPECT_GE(findEvent(events, "HOOK-END", "status=0", hook), 0) << "the installer finished";
    EXPECT_FALSE(testsupport::fileExists(device->path("/tmp/KESTO_UPGRADE_done")))
        << "the reboot empties /tmp";
    EXPECT_EQ(testsupport::fileExists(device->path("/etc/KESTO_ZB4410")), c.secondGeneration);

    // The trace, with the waits' lines.
    EXPECT_TRUE(contains(output, "\nCheck presence KESTO_UPGRADE.tar ... 40  secs")) << output;
    EXPECT_TRUE(contains(output, "FATTO\n\nInvio il reset...")) << output;
    EXPECT_EQ(output.substr(output.size() - 5), "FATTO");
    EXPECT_FALSE(contains(output, quelvard::factoryPassword()));
    EXPECT_FALSE(contains(testsupport::readFile(device->logPath()), quelvard::factoryPassword()));

    // The next click closes the dialog (as its close box would).
    bool closed = false;
    d().Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent& event) {
        closed = true;
        event.Skip();
    });
    const std::string more = click(d().sendFirmwareButton);
    EXPECT_TRUE(closed);
    EXPECT_EQ(more, "") << "no job is started";
}

INSTANTIATE_TEST_SUITE_P(SendFirmware, FullUpgradeTest,
                         ::testing::Values(FullCase{"Rx350", "rx350", true},
                                           FullCase{"Rx210", "rx210", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The device never unpacks: the archive wait gives up. The counter goes on
// below zero while the search still polls.
TEST_F(SendFirmwareTest, NoArchiveIsAnUpgradeErrorAndTheRunCanBeRepeated) {
    startDevice({"--generation", "rx350", "--fault", "no-archive"});
    openDialogOnDevice();
    verify("Found RX350");
    // The counter counts seconds, not looks: a 4.4 s wait looked at every
    // 100 ms goes from 40 down to 36 at most.
    d().pace.tickMs = 100;
    d().pace.pollPauseMs = 100;
    d().pace.waitMs = 4400;

    const std::string output = send();

    EXPECT_EQ(d().statusLabel->GetLabel(), "Firmware upgrade error!");
    EXPECT_EQ(d().gauge1->GetValue(), 30);
    EXPECT_EQ(d().gauge2->GetValue(), 0);
    EXPECT_TRUE(d().sendFirmwareButton->IsThisEnabled());
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    EXPECT_EQ(d().sendFirmwareButton->GetLabel(), "Send firmware");
    EXPECT_TRUE(contains(output, "\nCheck presence KESTO_UPGRADE.tar ... 40  secs")) << output;
    EXPECT_TRUE(contains(output, "\nCheck presence KESTO_UPGRADE.tar ... 38  secs")) << output;
    EXPECT_FALSE(contains(output, "\nCheck presence KESTO_UPGRADE.tar ... 35  secs")) << output;
    EXPECT_FALSE(contains(output, "Invio il reset"));
    EXPECT_EQ(findEvent(device->events(), "STORED", " /tmp/reset "), -1) << "no reset sent";

    // Again, at once: the script and the package are sent again.
    shortenPolling(3);
    send();
    const auto events = device->events();
    int scripts = 0, packages = 0;
    for (const auto& e : events) {
        if (e.first != "STORED") continue;
        scripts += contains(e.second, " /bin/fwupgrade2 ");
        packages += contains(e.second, " /tmp/KESTO_UPGRADE.pkg ");
    }
    EXPECT_EQ(scripts, 2);
    EXPECT_EQ(packages, 2);
    EXPECT_EQ(d().statusLabel->GetLabel(), "Firmware upgrade error!");
}

// A package damaged on this computer after verification. The device could
// not tell: its installer would unpack what it can and still report its
// end, and the dialog would show "Firmware upgraded!". It is never sent.
TEST_F(SendFirmwareTest, DamagedPackageIsNeverSent) {
    startDevice({"--generation", "rx210", "--restart-outage", "1"});
    openDialogOnDevice();
    verify("Found RX210");
    std::string corrupt = embedded(false);
    for (size_t i = 20; i < corrupt.size(); i += 7) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    testsupport::writeFile(dir.file("KESTO_UPGRADE.pkg"), corrupt);
    shortenPolling(20);

    send();

    EXPECT_EQ(d().statusLabel->GetLabel(),
              "Firmware upgrade error!\nThe firmware package on this computer changed; verify again");
    EXPECT_EQ(d().sendFirmwareButton->GetLabel(), "Send firmware");
    EXPECT_TRUE(d().sendFirmwareButton->IsThisEnabled());
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    EXPECT_TRUE(device->events("STORED").empty()) << "something was sent";
    EXPECT_TRUE(device->events("HOOK-START").empty());
}

// The close box while the device writes its firmware asks first. "No"
// lets the upgrade go on to its end; "Yes" leaves at once, and nothing more
// reaches the device.
struct CloseCase {
    const char* name;
    int answer;
    bool leaves;
};

class CloseDuringUpgradeTest : public SendFirmwareTest,
                               public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseDuringUpgradeTest, AsksFirstNoIsTheDefault) {
    const CloseCase& c = GetParam();
    startDevice({"--generation", "rx210", "--flash-speed", "1", "--restart-outage", "1",
                 "--reboot-outage", "1"});
    openDialogOnDevice();
    verify("Found RX210");
    shortenPolling(200);

    testsupport::click(d().sendFirmwareButton);
    while (d().engineBusy() && !d().statusLabel->GetLabel().StartsWith("Writing firmware"))
        waitForEngine(50);
    ASSERT_TRUE(d().engineBusy()) << "the upgrade ended before the close box was tried";

    wxString message, caption;
    long style = 0;
    bool kept = true;
    wxTEST_DIALOG(kept = !d().Close(), ExpectMessageBox(&message, &caption, c.answer, &style));
    EXPECT_EQ(message, "The device is writing its firmware. Leave anyway?");
    EXPECT_TRUE(style & wxYES_NO);
    EXPECT_TRUE(style & wxNO_DEFAULT);
    EXPECT_EQ(kept, !c.leaves);
    const std::size_t storedAtClose = device->events("STORED").size();
    waitForEngine();
    EXPECT_TRUE(device->waitForSessionsEnded(5000)) << "the tool left a session open";

    const auto events = device->events();
    if (c.leaves) {
        EXPECT_NE(d().sendFirmwareButton->GetLabel(), "Firmware upgraded!");
        EXPECT_EQ(findEvent(events, "STORED", " /tmp/reset "), -1) << "nothing more is stored";
        EXPECT_EQ(device->events("STORED").size(), storedAtClose);
    } else {
        EXPECT_EQ(d().sendFirmwareButton->GetLabel(), "Firmware upgraded!");
        EXPECT_GE(findEvent(events, "STORED", " /tmp/reset "), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(SendFirmware, CloseDuringUpgradeTest,
                         ::testing::Values(CloseCase{"No", wxID_NO, false},
                                           CloseCase{"Yes", wxID_YES, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A package the device refuses ends the run at once: no trigger, so the
// device's installer never unpacks half a package.
TEST_F(SendFirmwareTest, RefusedPackageEndsTheRunBeforeTheTrigger) {
    startDevice({"--generation", "rx350", "--fault", "refuse-store", "--fault-file",
                 "KESTO_UPGRADE.pkg"});
    openDialogOnDevice();
    verify("Found RX350");
    shortenPolling(200);

    send();

    EXPECT_EQ(d().statusLabel->GetLabel(),
              "Firmware upgrade error!\nThe firmware package was not accepted");
    EXPECT_EQ(d().gauge1->GetValue(), 0);
    EXPECT_TRUE(d().sendFirmwareButton->IsThisEnabled());
    EXPECT_TRUE(d().verifyButton->IsThisEnabled());
    EXPECT_EQ(d().sendFirmwareButton->GetLabel(), "Send firmware");
    EXPECT_FALSE(d().addressField->IsThisEnabled()) << "the target stays locked";
    EXPECT_EQ(findEvent(device->events(), "STORED", " /tmp/KESTO_UPGRADE_go "), -1);
}

}  // namespace
}  // namespace upgradetest
