// The fleet window under Xvfb in a lab of three devices (network namespaces
// made by devicesim/lab.sh): Search finds them, two are ticked, "Upgrade
// ticked" upgrades both and each row ends "upgraded" once its device has
// restarted and come back. Runs inside the lab's pc namespace
// (tests/discovery/in_lab.sh); outside a lab it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/weakref.h>

#include "discovery/search.h"
#include "fleet/fleet_window.h"
#include "tests/discovery/lab_support.h"
#include "tests/fleet/lab_device.h"
#include "tests/fleet/loop_watch.h"
#include "tests/support/modal_testing.h"
#include "tests/support/gui_support.h"

namespace {

namespace fs = std::filesystem;
using fleet::DeviceRow;
using fleet::DeviceTableModel;
using labtest::deviceAddress;
using labtest::deviceNamespace;
using testsupport::click;
using testsupport::pumpEvents;

using fleettest::LoopWatch;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class FleetLab : public ::testing::Test {
protected:
    void SetUp() override {
        // No probe may leave in another namespace: outside its lab the test fails.
        if (!labtest::inLab()) GTEST_FAIL() << labtest::notInLabReason();
        ASSERT_GE(labtest::deviceCount(), 3) << "the lab needs three devices";
        setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
        unsetenv("QUELVARD_PASSWORD");
        // The devices answer at once; one second of quiet ends a search.
        discovery::setListeningLimits(discovery::ListeningLimits{1000, 5000});

        // Devices 1 and 2 have FTP servers, one of each generation, with
        // short outages; device 3 only answers the search.
        const std::vector<std::string> quick = {"--flash-speed", "4", "--restart-outage", "0.5",
                                                "--reboot-outage", "1"};
        auto options = [&](const char* generation) {
            std::vector<std::string> o = quick;
            o.insert(o.end(), {"--generation", generation});
            return o;
        };
        first = std::make_unique<fleettest::LabDevice>(deviceNamespace(1), deviceAddress(1),
                                                       options("rx350"));
        second = std::make_unique<fleettest::LabDevice>(deviceNamespace(2), deviceAddress(2),
                                                        options("rx210"));
        ASSERT_TRUE(first->ready()) << first->failure();
        ASSERT_TRUE(second->ready()) << second->failure();
        responders.push_back(std::make_unique<labtest::Responder>(
            std::vector<int>{1}, std::vector<std::string>{"--hello", "2.04|RX350|Hall|6.15|1"}));
        responders.push_back(std::make_unique<labtest::Responder>(
            std::vector<int>{2}, std::vector<std::string>{"--hello", "1.10|RX210|Gate|5.02|0"}));
        responders.push_back(std::make_unique<labtest::Responder>(
            std::vector<int>{3}, std::vector<std::string>{"--hello", "3.00|RX350|Roof|6.20|2"}));
        for (const auto& r : responders) ASSERT_TRUE(r->ready());

        window = new fleet::FleetWindow(nullptr);
        window->Show();
        pumpEvents(50);
    }
    void TearDown() override {
        if (window) window->Destroy();
        pumpEvents(50);
        discovery::setListeningLimits(discovery::ListeningLimits{});
        unsetenv("XDG_STATE_HOME");
    }

    DeviceTableModel& table() { return window->table(); }
    int rowOf(const std::string& address) {
        return table().find(upgrade::DeviceAddress{address, "21"});
    }

    testsupport::ScopedWorkDir dir;
    std::unique_ptr<fleettest::LabDevice> first, second;
    std::vector<std::unique_ptr<labtest::Responder>> responders;
    wxWeakRef<fleet::FleetWindow> window;
};

TEST_F(FleetLab, SearchCheckTwoUpgradeBothRowsEndUpgraded) {
    LoopWatch watch;

    click(window->searchButton);
    EXPECT_TRUE(window->searching());
    EXPECT_FALSE(window->searchButton->IsEnabled());
    ASSERT_TRUE(watch.runUntil([&] { return !window->searching(); }, 20000));
    ASSERT_EQ(table().rows().size(), 3u);
    const int a = rowOf(deviceAddress(1)), b = rowOf(deviceAddress(2)), c = rowOf(deviceAddress(3));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(table().rows()[a].description, "Hall");
    EXPECT_EQ(table().rows()[b].model, "RX210");

    // What a click on the check boxes does.
    for (int row : {a, b}) {
        table().ChangeValue(wxVariant(true), table().GetItem(static_cast<unsigned>(row)),
                            DeviceTableModel::kChecked);
    }
    const auto start = std::chrono::steady_clock::now();
    // "Upgrade ticked (2)" asks first.
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (2)");
    wxString question, caption;
    wxTEST_DIALOG(click(window->upgradeButton),
                  ExpectMessageBox(&question, &caption, wxID_YES));
    EXPECT_EQ(question, "Upgrade and restart 2 devices?");
    ASSERT_TRUE(window->upgrading());
    // Steps and progress move while the run goes on.
    std::vector<std::string> stepsSeen;
    int percentSeen = 0;
    const bool ended = watch.runUntil(
        [&] {
            const DeviceRow& row = table().rows()[static_cast<std::size_t>(a)];
            if (stepsSeen.empty() || stepsSeen.back() != row.step) stepsSeen.push_back(row.step);
            if (row.state == DeviceRow::State::Running) percentSeen = std::max(percentSeen, row.percent);
            return !window->upgrading();
        },
        240000);
    ASSERT_TRUE(ended) << "the run did not end";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    for (int row : {a, b}) {
        const DeviceRow& r = table().rows()[static_cast<std::size_t>(row)];
        SCOPED_TRACE(r.address.text());
        EXPECT_EQ(r.state, DeviceRow::State::Succeeded)
            << DeviceTableModel::resultText(r) << " at step " << r.step;
        EXPECT_EQ(DeviceTableModel::resultText(r), "upgraded");
        EXPECT_EQ(r.percent, 100);
    }
    EXPECT_EQ(table().rows()[static_cast<std::size_t>(c)].state, DeviceRow::State::Idle);
    EXPECT_GT(stepsSeen.size(), 4u);
    EXPECT_GT(percentSeen, 30);
    EXPECT_NE(std::find(stepsSeen.begin(), stepsSeen.end(), "restarting"), stepsSeen.end());

    // Each device restarted once and came back.
    EXPECT_EQ(first->events("BOOT").size(), 2u);
    EXPECT_EQ(second->events("BOOT").size(), 2u);
    // Both rows are in the run's report, the path the window shows.
    std::vector<std::string> reports;
    for (const auto& entry : fs::recursive_directory_iterator(dir.file("state"))) {
        if (entry.path().filename().string().rfind("quelvard-report-", 0) == 0)
            reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(window->reportField->GetValue(), wxString(reports[0]));
    const std::vector<std::string> csv = lines(testsupport::readFile(reports[0]));
    ASSERT_EQ(csv.size(), 3u);
    for (const std::string& row : {csv[1], csv[2]})
        EXPECT_NE(row.find(",upgraded,,"), std::string::npos) << row;

    std::printf("search and upgrade of two devices: run %.1f s; longest gap in the event loop "
                "%.3f s, the GUI thread's CPU time in it %.3f s\n",
                seconds, watch.worstGapSeconds(), watch.worstGapBusySeconds());
    // The window's own work, not the machine's load: on two shared cores
    // the event loop can wait a second for a CPU with the window idle.
    EXPECT_LT(watch.worstGapBusySeconds(), 0.5) << "a handler held the window";
}

TEST_F(FleetLab, ClosingDuringASearchAsksNothingAndWaitsForIt) {
    LoopWatch watch;
    click(window->searchButton);
    ASSERT_TRUE(window->searching());
    {
        GTestModalHook noQuestion(__FILE__, __LINE__, __func__);
        EXPECT_FALSE(window->Close());  // not yet: the search still listens
        noQuestion.CheckUnmetExpectations();
    }
    EXPECT_TRUE(window->closing());
    EXPECT_FALSE(window->searchButton->IsEnabled());
    EXPECT_FALSE(window->addButton->IsEnabled());
    EXPECT_TRUE(watch.runUntil([&] { return !window; }, 20000)) << "the window did not go";
    EXPECT_LT(watch.worstGapSeconds(), 1.0);
}

}  // namespace
