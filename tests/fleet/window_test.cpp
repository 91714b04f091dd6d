// The fleet window under Xvfb without a lab: the address field, search
// results merged into the table, runs against addresses that refuse at once
// (Upgrade selected, Retry failed, Save report), and the close box during a
// run against a simulated device on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <wx/filedlg.h>
#include <wx/weakref.h>

#include "discovery/device_record.h"
#include "fleet/fleet_window.h"
#include "tests/support/device_support.h"
#include "tests/support/modal_testing.h"
#include "tests/support/gui_support.h"

// GoogleTest shows a wxString as text.
void PrintTo(const wxString& text, std::ostream* os) { *os << '"' << text.utf8_str() << '"'; }

namespace {

namespace fs = std::filesystem;
using fleet::DeviceRow;
using fleet::DeviceTableModel;
using testsupport::click;
using testsupport::pumpEvents;

// Every file in dir whose name starts with prefix.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Lets the toolkit run until done() holds or timeoutMs passes; true when it held.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pumpEvents(20);
    }
    return true;
}

// The save dialog: records its title and style, then is cancelled. (Under
// GTK a path set on a file dialog that was never shown does not come back
// from GetPath, so the writing is driven through saveReport.)
class ExpectSaveDialog : public wxExpectModalBase<wxFileDialog, ExpectSaveDialog> {
public:
    ExpectSaveDialog(wxString* message, long* style) : message_(message), style_(style) {}

protected:
    int OnInvoked(wxFileDialog* dialog) const override {
        *message_ = dialog->GetMessage();
        *style_ = dialog->GetWindowStyle();
        return wxID_CANCEL;
    }

private:
    wxString* message_;
    long* style_;
};

class FleetWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Step logs go into the test's folder, never into the user's.
        setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
        unsetenv("QUELVARD_PASSWORD");
        window = new fleet::FleetWindow(nullptr);
        window->Show();
        pumpEvents(50);
    }
    void TearDown() override {
        if (window) window->Destroy();
        pumpEvents(50);
        unsetenv("XDG_STATE_HOME");
    }

    DeviceTableModel& table() { return window->table(); }
    std::vector<std::string> addresses() {
        std::vector<std::string> out;
        for (const DeviceRow& row : table().rows()) out.push_back(row.address.text());
        return out;
    }
    wxString status() { return window->GetStatusBar()->GetStatusText(); }
    // What a click on a row's check box does.
    void check(int row, bool on) {
        table().ChangeValue(wxVariant(on), table().GetItem(static_cast<unsigned>(row)),
                            DeviceTableModel::kChecked);
    }
    bool runEnded(int timeoutMs) {
        return pumpUntil([&] { return !window->upgrading(); }, timeoutMs);
    }

    testsupport::ScopedWorkDir dir;
    wxWeakRef<fleet::FleetWindow> window;  // the toolkit deletes it
};

struct AddStep {
    const char* typed;
    bool enterKey;                 // Enter in the field instead of the button
    const char* status;            // the status bar afterwards
    std::vector<std::string> rows; // the table's addresses afterwards
};

TEST_F(FleetWindowTest, AddFieldTakesAddressesOnceAndSaysWhatItRefused) {
    const std::string refused = "Not an address: \"";
    const std::vector<std::string> one = {"10.213.0.11"};
    const std::vector<std::string> two = {"10.213.0.11", "10.213.0.12:2121"};
    const std::vector<std::string> three = {"10.213.0.11", "10.213.0.12:2121", "10.213.0.12"};
    const std::vector<AddStep> steps = {
        {"10.213.0.11", false, "Added 10.213.0.11.", one},
        {"  10.213.0.12:2121 ", true, "Added 10.213.0.12:2121.", two},
        // The same device under another spelling of its port.
        {"10.213.0.11:21", false, "10.213.0.11 is already in the table.", two},
        {"10.213.0.12:02121", false, "10.213.0.12:2121 is already in the table.", two},
        {"10.213.0.12", false, "Added 10.213.0.12.", three},
        {"", false, "Not an address: \"\" (A.B.C.D or A.B.C.D:PORT).", three},
        {"10.213.0", false, nullptr, three},
        {"10.213.0.256", false, nullptr, three},
        {"device.local", true, nullptr, three},
        {"10.213.0.13:0", false, nullptr, three},
        {"10.213.0.13:65536", false, nullptr, three},
        {"10.213.0.13:", false, nullptr, three},
        {"10.213.0.13:21x", false, nullptr, three},
        {"10.213.0.13 21", false, nullptr, three},
    };
    for (const AddStep& step : steps) {
        SCOPED_TRACE(std::string("typed \"") + step.typed + "\"");
        window->addressField->SetValue(step.typed);
        if (step.enterKey) {
            wxCommandEvent enter(wxEVT_TEXT_ENTER, window->addressField->GetId());
            enter.SetEventObject(window->addressField);
            window->addressField->ProcessWindowEvent(enter);
        } else {
            click(window->addButton);
        }
        const bool added = step.status != nullptr && std::string(step.status).rfind("Added", 0) == 0;
        if (step.status != nullptr) {
            EXPECT_EQ(status(), step.status);
        } else {
            EXPECT_EQ(status(), wxString(refused) + step.typed + "\" (A.B.C.D or A.B.C.D:PORT).");
        }
        EXPECT_EQ(addresses(), step.rows);
        // Accepted text leaves the field; refused text stays to be mended.
        EXPECT_EQ(window->addressField->GetValue(), added ? wxString() : wxString(step.typed));
    }
    // A device typed in is checked, ready to be upgraded.
    for (const DeviceRow& row : table().rows()) EXPECT_TRUE(row.checked) << row.address.text();
}

// A record list as a search leaves it.
discovery::DeviceList replies(const std::vector<std::pair<std::string, std::string>>& from) {
    discovery::DeviceList list;
    for (const auto& [address, reply] : from) {
        discovery::parseReply(list, address.c_str(), reply.c_str(), reply.size(),
                              discovery::kHelloSearch);
    }
    return list;
}

TEST_F(FleetWindowTest, SearchResultsJoinTheTableOncePerAddress) {
    ASSERT_EQ(window->addAddress("10.213.0.11"), 1);
    ASSERT_EQ(window->addAddress("10.213.0.12:2121"), 1);

    window->showSearch(1, replies({{"10.213.0.11", "2.04|RX350|Hall|6.15|1"},
                                   {"10.213.0.13", "1.10|RX210|Gate|5.02|0"}}));
    EXPECT_EQ(status(), "Search: 2 devices answered, 1 new.");
    ASSERT_EQ(addresses(),
              (std::vector<std::string>{"10.213.0.11", "10.213.0.12:2121", "10.213.0.13"}));
    const auto& rows = table().rows();
    // The hand-added row keeps its check and gains the reply's fields; the
    // device on port 2121 is another one; a found device is not checked.
    EXPECT_TRUE(rows[0].checked);
    EXPECT_EQ(rows[0].description, "Hall");
    EXPECT_EQ(rows[0].version, "Kest/G 6.15");
    EXPECT_EQ(rows[0].model, "RX350");
    EXPECT_EQ(rows[0].panelVersion, "2.04");
    EXPECT_EQ(rows[1].description, "");
    EXPECT_FALSE(rows[2].checked);
    EXPECT_EQ(rows[2].model, "RX210");

    // What the table shows, cell by cell.
    wxVariant cell;
    std::vector<wxString> shown;
    for (unsigned col = DeviceTableModel::kAddress; col <= DeviceTableModel::kPanelVersion; ++col) {
        table().GetValueByRow(cell, 2, col);
        shown.push_back(cell.GetString());
    }
    EXPECT_EQ(shown, (std::vector<wxString>{"10.213.0.13", "Gate", "Kest/G 5.02", "RX210", "1.10"}));
    std::vector<wxString> titles;
    for (unsigned c = 0; c < window->deviceTable->GetColumnCount(); ++c)
        titles.push_back(window->deviceTable->GetColumn(c)->GetTitle());
    EXPECT_EQ(titles, (std::vector<wxString>{"", "Address", "Description", "Quelvard Version",
                                             "Model", "Panel Version", "Step", "Progress",
                                             "Result"}));

    // A later search updates what it hears again and removes nothing.
    window->showSearch(1, replies({{"10.213.0.13", "1.11|RX210|Gate B|5.03|0"}}));
    EXPECT_EQ(status(), "Search: 1 devices answered, 0 new.");
    EXPECT_EQ(addresses().size(), 3u);
    EXPECT_EQ(table().rows()[2].description, "Gate B");
    EXPECT_EQ(table().rows()[0].description, "Hall");

    window->showSearch(1, discovery::DeviceList());
    EXPECT_EQ(status(), "Search: no device answered.");
    window->showSearch(0, discovery::DeviceList());
    EXPECT_EQ(status(), "The search could not run (see standard error).");
    EXPECT_EQ(addresses().size(), 3u);
    EXPECT_TRUE(window->searchButton->IsEnabled());
}

TEST_F(FleetWindowTest, ResultsInColourAndLateProgressDoesNotReopenARow) {
    ASSERT_EQ(window->addAddress("10.213.0.11"), 1);
    ASSERT_EQ(window->addAddress("10.213.0.12"), 1);
    upgrade::DeviceAddress first{"10.213.0.11", "21"}, second{"10.213.0.12", "21"};

    window->showProgress(first, "sending package", 20);
    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Running);
    wxVariant cell;
    table().GetValueByRow(cell, 0, DeviceTableModel::kStep);
    EXPECT_EQ(cell.GetString(), "sending package");
    table().GetValueByRow(cell, 0, DeviceTableModel::kProgress);
    EXPECT_EQ(cell.GetLong(), 20);

    upgrade::DeviceReport good;
    good.address = first;
    good.result = upgrade::Result::Upgraded;
    window->showFinished(good);
    upgrade::DeviceReport bad;
    bad.address = second;
    bad.detail = "package refused";
    window->showFinished(bad);
    window->showProgress(first, "restarting", 95);  // overtaken by the end

    struct Shown {
        wxString result;
        wxColour colour;
        long percent;
    };
    auto shown = [&](unsigned row) {
        wxVariant value, percent;
        wxDataViewItemAttr attr;
        table().GetValueByRow(value, row, DeviceTableModel::kResult);
        table().GetValueByRow(percent, row, DeviceTableModel::kProgress);
        EXPECT_TRUE(table().GetAttrByRow(row, DeviceTableModel::kResult, attr));
        return Shown{value.GetString(), attr.GetColour(), percent.GetLong()};
    };
    const Shown upgraded = shown(0), failed = shown(1);
    EXPECT_EQ(upgraded.result, "upgraded");
    EXPECT_EQ(upgraded.percent, 100);
    EXPECT_EQ(failed.result, "failed: package refused");
    // Green and red, not merely different.
    EXPECT_GT(upgraded.colour.Green(), upgraded.colour.Red());
    EXPECT_GT(failed.colour.Red(), failed.colour.Green());
    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Upgraded);
}

// Nothing listens on port 1 of loopback: a device there fails at once.
TEST_F(FleetWindowTest, UpgradeRunsCheckedRowsRetryOnlyFailedSaveTheResults) {
    ASSERT_EQ(window->addAddress("127.0.0.1:1"), 1);  // checked
    ASSERT_EQ(window->addAddress("127.0.0.1:2"), 1);
    check(1, false);
    window->parallelSpin->SetValue(2);

    EXPECT_FALSE(window->retryButton->IsEnabled());
    EXPECT_FALSE(window->saveButton->IsEnabled());
    click(window->upgradeButton);
    EXPECT_TRUE(window->upgrading());
    // Nothing that starts another run is open while one runs.
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    EXPECT_FALSE(window->searchButton->IsEnabled());
    EXPECT_FALSE(window->parallelSpin->IsEnabled());
    EXPECT_TRUE(window->addButton->IsEnabled());
    ASSERT_TRUE(runEnded(30000));

    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Failed);
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]), "failed: not reachable");
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);  // not checked: not run
    EXPECT_TRUE(window->retryButton->IsEnabled());
    EXPECT_TRUE(window->saveButton->IsEnabled());

    std::vector<std::string> reports = filesStartingWith(dir.path(), "quelvard-report-");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(status(), wxString("0 upgraded, 1 failed. Report: " + reports[0]));
    std::vector<std::string> csv = lines(testsupport::readFile(reports[0]));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[0], "address,port,generation,result,detail,started,finished,seconds");
    EXPECT_EQ(csv[1].rfind("127.0.0.1,1,,failed,not reachable,", 0), 0u) << csv[1];
    // The step log of the device, under XDG_STATE_HOME.
    const std::string runs = dir.file("state") + "/quelvard-upgrader/runs";
    ASSERT_TRUE(fs::is_directory(runs));
    bool logged = false;
    for (const auto& run : fs::directory_iterator(runs))
        logged = logged || fs::exists(run.path() / "127.0.0.1:1.log");
    EXPECT_TRUE(logged);

    // Retry: the failed row alone, even once it is unchecked; its own report.
    check(0, false);
    check(1, true);
    click(window->retryButton);
    ASSERT_TRUE(runEnded(30000));
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);
    reports = filesStartingWith(dir.path(), "quelvard-report-");
    ASSERT_EQ(reports.size(), 2u);  // the first report is kept
    for (const std::string& report : reports) {
        EXPECT_EQ(lines(testsupport::readFile(report)).size(), 2u) << report;
    }

    // Save report asks where; cancelling writes nothing.
    const wxString before = status();
    wxString message;
    long style = 0;
    wxTEST_DIALOG(click(window->saveButton), ExpectSaveDialog(&message, &style));
    EXPECT_EQ(message, "Save report");
    EXPECT_TRUE(style & wxFD_SAVE);
    EXPECT_TRUE(style & wxFD_OVERWRITE_PROMPT);
    EXPECT_EQ(status(), before);
    // The chosen file gets the last result of every device that has one.
    const std::string saved = dir.file("saved.csv");
    EXPECT_EQ(window->saveReport(saved), 1);
    EXPECT_EQ(status(), wxString("Report saved: " + saved));
    csv = lines(testsupport::readFile(saved));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[1].rfind("127.0.0.1,1,,failed,not reachable,", 0), 0u) << csv[1];

    // With nothing running the window closes at once, asking nothing.
    GTestModalHook noQuestion(__FILE__, __LINE__, __func__);
    EXPECT_TRUE(window->Close());
    noQuestion.CheckUnmetExpectations();
    EXPECT_TRUE(pumpUntil([&] { return !window; }, 2000));
}

TEST_F(FleetWindowTest, NothingCheckedNothingFailedIsSaidNotRun) {
    ASSERT_EQ(window->addAddress("127.0.0.1:1"), 1);
    check(0, false);
    click(window->upgradeButton);
    EXPECT_FALSE(window->upgrading());
    EXPECT_EQ(status(), "Check the devices to upgrade first.");
    wxCommandEvent retry(wxEVT_BUTTON, window->retryButton->GetId());
    window->retryButton->ProcessWindowEvent(retry);  // even when it is greyed out
    EXPECT_FALSE(window->upgrading());
    EXPECT_EQ(status(), "No failed device to retry.");
}

TEST_F(FleetWindowTest, CloseBoxDuringARunAsksAndYesStopsTheRunBeforeTheWindowGoes) {
    // A slow flash keeps the device busy with its firmware for a while.
    testsupport::SimDevice device({"--flash-speed", "0.05"});
    ASSERT_TRUE(device.ready());
    ASSERT_EQ(window->addAddress("127.0.0.1:" + device.portText()), 1);
    click(window->upgradeButton);
    ASSERT_TRUE(window->upgrading());
    // Until the device is writing its flash.
    ASSERT_TRUE(pumpUntil([&] { return !device.events("HOOK-START").empty(); }, 60000))
        << "the device never started its installer";

    wxString message, caption;
    long style = 0;
    wxTEST_DIALOG(EXPECT_FALSE(window->Close()),
                  ExpectMessageBox(&message, &caption, wxID_NO, &style));
    EXPECT_EQ(message, "Devices are being upgraded. Stop the run and close the window?");
    EXPECT_EQ(caption, window->GetTitle());
    EXPECT_TRUE(style & wxYES_NO);
    EXPECT_TRUE(style & wxNO_DEFAULT);
    pumpEvents(500);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->upgrading());
    EXPECT_FALSE(window->closing());

    const auto yes = std::chrono::steady_clock::now();
    wxTEST_DIALOG(window->Close(), ExpectMessageBox(&message, &caption, wxID_YES, &style));
    // The window waits for the run to end, and stays responsive meanwhile.
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->closing());
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    {
        // Asked once is enough.
        GTestModalHook noQuestion(__FILE__, __LINE__, __func__);
        window->Close();
        noQuestion.CheckUnmetExpectations();
    }
    ASSERT_TRUE(pumpUntil([&] { return !window; }, 20000)) << "the window did not go";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - yes).count();
    EXPECT_LT(seconds, 10.0);
    std::printf("closed %.2f s after Yes\n", seconds);

    // The device got no reset, and the report has the device, failed.
    for (const std::string& stored : device.events("STORED"))
        EXPECT_EQ(stored.find("/tmp/reset"), std::string::npos) << stored;
    const std::vector<std::string> reports = filesStartingWith(dir.path(), "quelvard-report-");
    ASSERT_EQ(reports.size(), 1u);
    const std::vector<std::string> csv = lines(testsupport::readFile(reports[0]));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_NE(csv[1].find(",failed,cancelled,"), std::string::npos) << csv[1];
}

}  // namespace
