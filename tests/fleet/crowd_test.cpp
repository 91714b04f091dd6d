// The fleet window with a site's worth of rows: 200 light simulated devices
// (python3 -m devicesim.light) on loopback addresses 127.0.0.2 on, imported
// as a list and upgraded 64 at a time. While they run, a tick or a selection
// must never wait 200 ms behind the window's own work (its wall-clock delay
// is printed: a loaded machine adds its own), the table must be told of
// changes at a bounded rate, and the longest gap in the event loop is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/timer.h>
#include <wx/weakref.h>

#include "fleet/fleet_window.h"
#include "tests/fleet/loop_watch.h"
#include "tests/support/gui_support.h"
#include "tests/support/modal_testing.h"
#include "tests/support/test_support.h"

namespace {

using fleet::DeviceRow;
using fleet::DeviceTableModel;
using testsupport::click;
using testsupport::pumpEvents;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 200;
constexpr int kAtATime = 64;
// What a click must take at most to show its effect while the run goes on.
constexpr double kAnswerSeconds = 0.2;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(FleetCrowd, TwoHundredRowsKeepUpDuringAnUpgradeSixtyFourAtATime) {
    if (!std::filesystem::exists("/usr/bin/python3") ||
        !std::filesystem::exists(testsupport::sourceDir() + "/devicesim/light.py"))
        GTEST_SKIP() << "no light simulator (devicesim/light.py, /usr/bin/python3)";

    testsupport::ScopedWorkDir dir;
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    unsetenv("QUELVARD_PASSWORD");

    // One process for every device, each on an address of its own; quick
    // installers and restarts, so that the run is about the window.
    testsupport::ChildProcess::Options how;
    how.environment = testsupport::simulatorEnvironment();
    how.stopGraceMs = 20000;
    testsupport::ChildProcess simulator(
        {"/usr/bin/python3", "-m", "devicesim.light", "--addresses", "127.0.0.2",
         std::to_string(kDevices), "--port", "0", "--root", dir.file("devices"), "--flash-speed",
         "0", "--restart-outage", "0.3", "--reboot-outage", "0.5"},
        how);
    std::string list;
    const auto ready = Clock::now();
    for (int i = 0; i < kDevices && since(ready) < 90; ++i) {
        char host[64] = "";
        int port = 0;
        const std::string line = simulator.readLine(60000);
        if (std::sscanf(line.c_str(), "READY %63s %d", host, &port) != 2) break;
        list += std::string(host) + ":" + std::to_string(port) + "\n";
    }
    ASSERT_EQ(static_cast<int>(std::count(list.begin(), list.end(), '\n')), kDevices)
        << "the light simulator did not start its devices";
    testsupport::writeFile(dir.file("site.txt"), list);

    wxWeakRef<fleet::FleetWindow> window(new fleet::FleetWindow(nullptr));
    window->Show();
    pumpEvents(50);
    DeviceTableModel& table = window->table();
    ASSERT_EQ(window->importList(dir.file("site.txt")), 1);
    ASSERT_EQ(static_cast<int>(table.rows().size()), kDevices);
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (200)");
    window->parallelSpin->SetValue(kAtATime);

    fleettest::LoopWatch watch;
    const long notificationsBefore = table.notifications();
    const auto start = Clock::now();
    wxString question, caption;
    wxTEST_DIALOG(click(window->upgradeButton), ExpectMessageBox(&question, &caption, wxID_YES));
    EXPECT_EQ(question, "Upgrade and restart 200 devices?");
    ASSERT_TRUE(window->upgrading());

    // Every half second, a click: Space on a row (its tick and the buttons'
    // counts change) or a click on a row (the detail pane shows it). It
    // comes as a one-shot timer, which the loop serves at the priority of
    // the display's input; its answer: when its handler has run.
    struct Probe : wxTimer {
        std::function<void()> act;
        Clock::time_point asked;
        double askedCpu = 0;
        double answered = -1;  // seconds; -1 while it waits
        double busy = 0;       // the GUI thread's CPU time meanwhile
        void Notify() override {
            act();
            answered = since(asked);
            busy = fleettest::threadCpuSeconds() - askedCpu;
        }
    };
    std::vector<std::unique_ptr<Probe>> probes;
    auto lastProbe = Clock::now();
    int runningSeen = 0;
    bool removeTried = false;
    const auto clickRow = [&](int row, bool space) {
        fleet::FleetWindow& w = *window;
        const wxDataViewItem item = w.table().itemOf(row);
        w.deviceTable->UnselectAll();
        w.deviceTable->Select(item);
        wxDataViewEvent selected(wxEVT_DATAVIEW_SELECTION_CHANGED, w.deviceTable, item);
        w.deviceTable->ProcessWindowEvent(selected);
        const bool before = w.table().rows()[static_cast<std::size_t>(row)].checked;
        if (space) {
            wxKeyEvent key(wxEVT_CHAR_HOOK);
            key.m_keyCode = WXK_SPACE;
            key.SetEventObject(w.deviceTable);
            w.deviceTable->ProcessWindowEvent(key);
        }
        // The effect is there once the handler has run.
        EXPECT_EQ(w.detailRow(), row);
        EXPECT_EQ(w.table().rows()[static_cast<std::size_t>(row)].checked, before != space);
        EXPECT_EQ(w.upgradeButton->GetLabel(),
                  wxString::Format("&Upgrade ticked (%d)",
                                   static_cast<int>(w.table().tickedShown().size())));
        if (!removeTried) {
            // A row of the running run stays.
            removeTried = true;
            EXPECT_FALSE(w.removeButton->IsEnabled());
            EXPECT_EQ(w.removeSelected(), 0);
        }
    };
    const bool ended = watch.runUntil(
        [&] {
            if (!window || !window->upgrading()) return true;
            int running = 0;
            for (const DeviceRow& row : table.rows())
                running += row.state == DeviceRow::State::Running ? 1 : 0;
            runningSeen = std::max(runningSeen, running);
            if (since(lastProbe) < 0.5 || (!probes.empty() && probes.back()->answered < 0))
                return false;
            lastProbe = Clock::now();
            auto probe = std::make_unique<Probe>();
            const int row = static_cast<int>((probes.size() + 1) * 37 % kDevices);
            const bool space = probes.size() % 2 == 0;
            probe->act = [&clickRow, row, space] { clickRow(row, space); };
            probe->asked = Clock::now();
            probe->askedCpu = fleettest::threadCpuSeconds();
            probe->StartOnce(1);
            probes.push_back(std::move(probe));
            return false;
        },
        300000);
    const double seconds = since(start);
    ASSERT_TRUE(window);
    if (!ended) {
        click(window->stopButton);
        watch.runUntil([&] { return !window->running(); }, 60000);
    }
    ASSERT_TRUE(ended) << "the run did not end within 300 s";

    // On a loaded machine the GUI thread may wait for a CPU: a click late
    // for that alone is counted, not failed; one late for the window's own
    // work (its thread busy meanwhile) fails.
    double worstAnswer = 0, worstBusy = 0;
    int answered = 0, late = 0;
    for (const auto& probe : probes) {
        if (probe->answered < 0) continue;
        ++answered;
        worstAnswer = std::max(worstAnswer, probe->answered);
        worstBusy = std::max(worstBusy, probe->busy);
        late += probe->answered >= kAnswerSeconds ? 1 : 0;
    }
    int upgraded = 0;
    for (const DeviceRow& row : table.rows()) {
        if (row.report && row.report->result == upgrade::Result::Upgraded) ++upgraded;
        else ADD_FAILURE() << row.address.text() << ": " << DeviceTableModel::resultText(row);
    }
    const long notifications = table.notifications() - notificationsBefore;
    std::printf(
        "fleet window, %d devices %d at a time: run %.1f s, %d upgraded, at most %d running at "
        "once; %d clicks answered, the slowest in %.3f s, %d later than %.1f s, the GUI thread "
        "busy at most %.3f s while one waited; longest gap in the event loop %.3f s; "
        "%ld progress reports, %ld row changes told to the table (%.0f a second); the GUI thread's "
        "CPU time in the longest gap %.3f s\n",
        kDevices, kAtATime, seconds, upgraded, runningSeen, answered, worstAnswer, late,
        kAnswerSeconds, worstBusy,
        watch.worstGapSeconds(), window->progressReports(), notifications,
        notifications / seconds, watch.worstGapBusySeconds());
    EXPECT_EQ(upgraded, kDevices);
    EXPECT_GT(runningSeen, kAtATime / 2) << "the run never had many devices at once";
    EXPECT_GE(answered, 4);
    EXPECT_GE(answered + 1, static_cast<int>(probes.size())) << "a click was never answered";
    // What the window answers for is its own work: on two shared cores a
    // click can wait for a CPU with the window idle (printed above as the
    // late ones), never behind the window's own handlers.
    EXPECT_LT(worstBusy, kAnswerSeconds) << "a click waited behind the window's own work";
    EXPECT_LT(watch.worstGapBusySeconds(), 0.5) << "a handler held the window";
    // Progress is told in batches: per flush at most the devices running,
    // plus each row's queueing and its end.
    const double flushes = seconds * 1000.0 / fleet::kProgressFlushMs + 2;
    EXPECT_LE(notifications, static_cast<long>(flushes * kAtATime) + 2 * kDevices);
    // Never more than a report's worth: a flush tells only the rows changed.
    EXPECT_LE(notifications, window->progressReports() + 2 * kDevices);

    window->Destroy();
    pumpEvents(50);
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
