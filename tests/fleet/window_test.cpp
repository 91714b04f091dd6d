// The fleet window under Xvfb without a lab: the address field, search
// results merged into the table in address order, check-all, the column
// headers, runs against addresses that refuse at once (Upgrade selected,
// Retry failed, Save report, where the report goes), the password field
// against simulated devices, the close box during a run, "Stop" and
// "Check" (the dry run) against simulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/filedlg.h>
#include <wx/weakref.h>

#include "discovery/device_record.h"
#include "fleet/fleet_window.h"
#include "settings/settings.h"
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

// Every file under dir (and its folders) whose name starts with prefix.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    if (!fs::is_directory(dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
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
    // Where runs keep their step logs and reports.
    std::string runsDir() { return dir.file("state") + "/quelvard-upgrader/runs"; }
    std::vector<std::string> reports() { return filesStartingWith(runsDir(), "quelvard-report-"); }
    // What a click on a row's check box does.
    void check(int row, bool on) {
        table().ChangeValue(wxVariant(on), table().GetItem(static_cast<unsigned>(row)),
                            DeviceTableModel::kChecked);
    }
    bool runEnded(int timeoutMs) {
        return pumpUntil([&] { return !window->running(); }, timeoutMs);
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
    // In address order, whatever the order they came in.
    const std::vector<std::string> three = {"10.213.0.11", "10.213.0.12", "10.213.0.12:2121"};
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
                                             "Model", "Panel Version", "Firmware", "Step",
                                             "Progress", "Result"}));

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

// A device's text shows escaped in every cell that holds it (a reply's
// fields, the firmware it runs, a result that quotes it), well-formed UTF-8
// as it is; the rows keep the bytes as sent.
TEST_F(FleetWindowTest, DeviceTextShowsEscapedInItsCells) {
    const std::string description = "Caf\xc3\xa9\r10.9.9.9 x\x1b]0;t\x07";
    window->showSearch(1, replies({{"10.213.0.11", "\xff\x1b[2J|RX\r3|" + description +
                                                       "|6.15\xe2\x80\xae|1"}}));
    ASSERT_EQ(addresses(), std::vector<std::string>{"10.213.0.11"});
    EXPECT_EQ(table().rows()[0].description, description);
    wxVariant cell;
    std::vector<wxString> shown;
    for (unsigned col = DeviceTableModel::kDescription; col <= DeviceTableModel::kPanelVersion;
         ++col) {
        table().GetValueByRow(cell, 0, col);
        shown.push_back(cell.GetString());
    }
    EXPECT_EQ(shown, (std::vector<wxString>{wxString::FromUTF8("Caf\xc3\xa9\\r10.9.9.9 x\\x1b]0;t\\x07"),
                                            "Kest/G 6.15\\u202e", "RX\\r3", "\\xff\\x1b[2J"}));

    upgrade::DeviceReport fellBack;
    fellBack.address = {"10.213.0.11", "21"};
    fellBack.detail = "came back running =1\x1b[2J\tx, not RX350 3.4.2";
    fellBack.firmwareBefore = "RX350 3.4.1";
    fellBack.firmwareAfter = "=1\x1b[2J\tx";
    window->showFinished(fellBack);
    table().GetValueByRow(cell, 0, DeviceTableModel::kFirmware);
    EXPECT_EQ(cell.GetString(), "=1\\x1b[2J\\tx");
    table().GetValueByRow(cell, 0, DeviceTableModel::kResult);
    EXPECT_EQ(cell.GetString(), "failed: came back running =1\\x1b[2J\\tx, not RX350 3.4.2");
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
    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Succeeded);
}

TEST_F(FleetWindowTest, RowsStayInNumericAddressOrderAndCheckAllCoversThemAll) {
    // Typed and found in an order of their own; as text "10.0.0.10" would
    // come before "10.0.0.9", and "10.0.0.9:2121" before "10.0.0.9:22".
    for (const char* typed : {"10.0.0.10", "10.0.0.9:2121", "10.0.1.2", "9.255.255.255",
                              "10.0.0.100", "10.0.0.9:22"}) {
        ASSERT_EQ(window->addAddress(typed), 1) << typed;
    }
    window->showSearch(1, replies({{"10.0.0.9", "2.04|RX350|Hall|6.15|1"},
                                   {"10.0.0.11", "2.04|RX350|Gate|6.15|1"}}));
    const std::vector<std::string> ordered = {"9.255.255.255", "10.0.0.9",   "10.0.0.9:22",
                                              "10.0.0.9:2121", "10.0.0.10",  "10.0.0.11",
                                              "10.0.0.100",    "10.0.1.2"};
    EXPECT_EQ(addresses(), ordered);
    // What the control shows, row by row, is the model's order.
    wxVariant cell;
    for (unsigned row = 0; row < ordered.size(); ++row) {
        table().GetValue(cell, table().GetItem(row), DeviceTableModel::kAddress);
        EXPECT_EQ(cell.GetString(), wxString(ordered[row]));
    }
    // The found device's reply reached its own row, not its neighbour's.
    EXPECT_EQ(table().rows()[1].description, "Hall");
    EXPECT_EQ(table().rows()[5].description, "Gate");

    // Typed rows are checked, found ones are not: some.
    auto box = [&] { return window->checkAllBox->Get3StateValue(); };
    auto checked = [&] {
        int n = 0;
        for (const DeviceRow& row : table().rows()) n += row.checked ? 1 : 0;
        return n;
    };
    EXPECT_EQ(checked(), 6);
    EXPECT_EQ(box(), wxCHK_UNDETERMINED);
    const int all = static_cast<int>(ordered.size());
    struct Click {
        int checkedBefore;  // rows checked by hand first (-1: leave them)
        int checkedAfter;
        wxCheckBoxState shown;
    };
    const std::vector<Click> clicks = {
        {-1, all, wxCHK_CHECKED},    // from some: all
        {-1, 0, wxCHK_UNCHECKED},    // from all: none
        {-1, all, wxCHK_CHECKED},    // from none: all
        {all - 1, all, wxCHK_CHECKED},  // one unchecked by hand: all again
    };
    for (const Click& c : clicks) {
        if (c.checkedBefore >= 0) {
            check(2, false);
            EXPECT_EQ(checked(), c.checkedBefore);
            EXPECT_EQ(box(), wxCHK_UNDETERMINED);  // the box follows a click in a row
        }
        wxCommandEvent event(wxEVT_CHECKBOX, window->checkAllBox->GetId());
        event.SetEventObject(window->checkAllBox);
        window->checkAllBox->ProcessWindowEvent(event);
        EXPECT_EQ(checked(), c.checkedAfter);
        EXPECT_EQ(box(), c.shown);
    }
    // (No run here: these addresses are not on loopback.)
}

TEST_F(FleetWindowTest, EveryColumnHeaderShowsWholeAtTheDefaultSize) {
    pumpEvents(200);
    const wxFont bold = window->deviceTable->GetFont().Bold();
    int total = 0;
    for (unsigned c = 0; c < window->deviceTable->GetColumnCount(); ++c) {
        const wxDataViewColumn* column = window->deviceTable->GetColumn(c);
        int textWidth = 0, textHeight = 0;
        window->deviceTable->GetTextExtent(column->GetTitle(), &textWidth, &textHeight, nullptr,
                                           nullptr, &bold);
        // The header's own padding and edges take some room beside the text.
        if (!column->GetTitle().empty()) {
            EXPECT_GE(column->GetWidth(), textWidth + 16) << column->GetTitle();
        }
        total += column->GetWidth();
    }
    // And no column lies beyond the table's right edge.
    EXPECT_LE(total, window->deviceTable->GetClientSize().x);
}

// The password field against simulated devices with no generation marker:
// the run logs in, then stops at verification, so no case waits for a flash.
struct PasswordCase {
    const char* name;
    const char* devicePassword;  // nullptr: the factory one
    const char* typed;
    const char* environment;     // QUELVARD_PASSWORD; nullptr: unset
    const char* detail;          // the row's reason
    std::vector<std::string> logins;  // the device's answers to the logins, first ones
};

TEST_F(FleetWindowTest, PasswordFieldIsMaskedReachesTheRunAndNothingElse) {
    EXPECT_TRUE(window->passwordField->HasFlag(wxTE_PASSWORD));
    const std::string site = "site-pw-4821";
    const std::vector<PasswordCase> cases = {
        {"typed", site.c_str(), site.c_str(), nullptr, "unknown generation", {"230"}},
        {"empty: the environment's", site.c_str(), "", site.c_str(), "unknown generation", {"230"}},
        {"empty: the factory one", nullptr, "", nullptr, "unknown generation", {"230"}},
        {"empty, a site password on the device", site.c_str(), "", nullptr, "login refused",
         {"530", "530"}},
        {"typed and refused: the factory one next", nullptr, "typed-pw-77", nullptr,
         "unknown generation", {"530", "230"}},
        {"typed wins over the environment", site.c_str(), site.c_str(), "env-pw-55",
         "unknown generation", {"230"}},
    };
    const std::vector<std::string> secrets = {site, "typed-pw-77", "env-pw-55",
                                              quelvard::factoryPassword()};
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--generation", "none"};
        if (c.devicePassword != nullptr) options.insert(options.end(), {"--password", c.devicePassword});
        testsupport::SimDevice device(options);
        ASSERT_TRUE(device.ready());
        if (c.environment != nullptr) setenv("QUELVARD_PASSWORD", c.environment, 1);
        else unsetenv("QUELVARD_PASSWORD");

        const upgrade::DeviceAddress address{"127.0.0.1", device.portText()};
        window->addAddress(address.text());
        window->table().setAllChecked(false);
        window->table().setChecked(window->table().find(address), true);
        window->passwordField->ChangeValue(c.typed);

        testsupport::OutputCapture out(STDOUT_FILENO), err(STDERR_FILENO);
        click(window->upgradeButton);
        const bool ended = runEnded(60000);
        std::string output = out.finish() + err.finish();
        unsetenv("QUELVARD_PASSWORD");
        ASSERT_TRUE(ended);

        const DeviceRow& row = table().rows()[static_cast<std::size_t>(table().find(address))];
        EXPECT_EQ(DeviceTableModel::resultText(row), wxString("failed: ") + c.detail);
        std::vector<std::string> logins;
        for (const std::string& reply : device.events("REPLY")) {
            const std::size_t code = reply.find(" 230 ") != std::string::npos ? reply.find(" 230 ")
                                                                              : reply.find(" 530 ");
            if (code != std::string::npos) logins.push_back(reply.substr(code + 1, 3));
        }
        logins.resize(std::min(logins.size(), c.logins.size()));
        EXPECT_EQ(logins, c.logins);

        // What the window shows and every file of the run, besides what it printed.
        for (unsigned r = 0; r < table().rows().size(); ++r) {
            for (unsigned col = DeviceTableModel::kAddress; col < DeviceTableModel::kColumnCount; ++col) {
                wxVariant cell;
                table().GetValueByRow(cell, r, col);
                output += "\n" + cell.MakeString().ToStdString();
            }
        }
        output += "\n" + status().ToStdString() + "\n" + window->reportField->GetValue().ToStdString();
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (entry.is_regular_file()) output += "\n" + testsupport::readFile(entry.path());
        }
        for (const std::string& secret : secrets) {
            EXPECT_EQ(output.find(secret), std::string::npos) << "a password showed";
        }
        // The window keeps no password of its own: what was typed stays in the field.
        EXPECT_EQ(window->passwordField->GetValue(), wxString(c.typed));
    }
}

TEST(FleetRunFolder, EachRunGetsAFolderOfItsOwnEvenInTheSameSecond) {
    testsupport::ScopedWorkDir dir;
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    const auto at = std::chrono::system_clock::now();
    const std::string first = fleet::runFolderFor(at);
    EXPECT_EQ(first.rfind(dir.file("state") + "/quelvard-upgrader/runs/", 0), 0u) << first;
    fs::create_directories(first);
    EXPECT_EQ(fleet::runFolderFor(at), first + "-2");
    fs::create_directories(first + "-2");
    EXPECT_EQ(fleet::runFolderFor(at), first + "-3");
    unsetenv("XDG_STATE_HOME");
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
    EXPECT_FALSE(window->passwordField->IsEnabled());
    EXPECT_TRUE(window->addButton->IsEnabled());
    // The report's path shows from the start of the run.
    const wxString shownReport = window->reportField->GetValue();
    EXPECT_TRUE(shownReport.StartsWith(runsDir() + "/")) << shownReport;
    ASSERT_TRUE(runEnded(30000));

    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Failed);
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]), "failed: not reachable");
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);  // not checked: not run
    EXPECT_TRUE(window->retryButton->IsEnabled());
    EXPECT_TRUE(window->saveButton->IsEnabled());

    // The report lies beside the device's step log in the run's own state
    // folder (XDG_STATE_HOME), not in the folder the window started in.
    std::vector<std::string> written = reports();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(window->reportField->GetValue(), wxString(written[0]));
    EXPECT_EQ(status(), wxString("0 upgraded, 0 current, 1 failed. Report: " + written[0]));
    EXPECT_EQ(fs::path(written[0]).parent_path().parent_path(), fs::path(runsDir()));
    EXPECT_TRUE(fs::exists(fs::path(written[0]).parent_path() / "127.0.0.1:1.log"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("quelvard-report-", 0), 0u) << entry.path();
    std::vector<std::string> csv = lines(testsupport::readFile(written[0]));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[0], "address,port,generation,result,detail,started,finished,seconds,before,after");
    EXPECT_EQ(csv[1].rfind("127.0.0.1,1,,failed,not reachable,", 0), 0u) << csv[1];

    // Retry: the failed row alone, even once it is unchecked; its own report.
    check(0, false);
    check(1, true);
    click(window->retryButton);
    ASSERT_TRUE(runEnded(30000));
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);
    // The first report is kept; each run has a folder of its own.
    written = reports();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(fs::path(written[0]).parent_path(), fs::path(written[1]).parent_path());
    for (const std::string& report : written) {
        EXPECT_EQ(lines(testsupport::readFile(report)).size(), 2u) << report;
        EXPECT_TRUE(fs::exists(fs::path(report).parent_path() / "127.0.0.1:1.log")) << report;
    }
    EXPECT_TRUE(window->reportField->GetValue() == written[0] ||
                window->reportField->GetValue() == written[1]);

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

// A device that already runs the carried firmware shows as current, with
// what it runs; a canary that fails holds back every other checked row,
// which says so and whose device is never contacted.
TEST_F(FleetWindowTest, CurrentRowsAndACanaryThatHoldsTheRestBack) {
    const std::vector<std::string> carried = {"--factory-package", QV_FIRMWARE_PACKAGE2};
    testsupport::SimDevice current(carried), other(carried);
    ASSERT_TRUE(current.ready() && other.ready());
    const upgrade::DeviceAddress a{"127.0.0.1", current.portText()}, b{"127.0.0.1", other.portText()};
    // Port 1 sorts first and nothing listens there: the canary fails at once.
    ASSERT_EQ(window->addAddress("127.0.0.1:1"), 1);
    ASSERT_EQ(window->addAddress(a.text()), 1);
    ASSERT_EQ(window->addAddress(b.text()), 1);
    ASSERT_EQ(table().rows()[0].address.port, "1");

    // A current device alone: nothing done, shown as such.
    table().setAllChecked(false);
    table().setChecked(table().find(a), true);
    click(window->upgradeButton);
    ASSERT_TRUE(runEnded(60000));
    const DeviceRow& shown = table().rows()[static_cast<std::size_t>(table().find(a))];
    EXPECT_EQ(DeviceTableModel::resultText(shown), "current");
    EXPECT_EQ(shown.step, "already current");
    wxVariant firmware;
    table().GetValueByRow(firmware, static_cast<unsigned>(table().find(a)),
                          DeviceTableModel::kFirmware);
    EXPECT_EQ(firmware.GetString(), "RX350 3.4.2");
    EXPECT_TRUE(status().StartsWith("0 upgraded, 1 current, 0 failed.")) << status();
    EXPECT_TRUE(current.events("STORED").empty()) << "a current device was written to";
    EXPECT_FALSE(window->retryButton->IsEnabled()) << "nothing failed";

    // All three, the first checked one as the canary.
    table().setAllChecked(true);
    window->canarySpin->SetValue(1);
    click(window->upgradeButton);
    EXPECT_FALSE(window->canarySpin->IsEnabled());
    EXPECT_FALSE(window->failureLimitSpin->IsEnabled());
    EXPECT_FALSE(window->forceBox->IsEnabled());
    ASSERT_TRUE(runEnded(60000));
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]), "failed: not reachable");
    for (const upgrade::DeviceAddress& held : {a, b}) {
        const DeviceRow& row = table().rows()[static_cast<std::size_t>(table().find(held))];
        EXPECT_EQ(DeviceTableModel::resultText(row),
                  "failed: not started: canary 127.0.0.1:1 failed");
        EXPECT_EQ(row.step, "not started");
    }
    EXPECT_TRUE(other.events("CONNECT").empty()) << "a device held back was contacted";
    EXPECT_TRUE(status().StartsWith("0 upgraded, 0 current, 3 failed.")) << status();
    EXPECT_TRUE(window->retryButton->IsEnabled());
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
    const std::vector<std::string> written = reports();
    ASSERT_EQ(written.size(), 1u);
    const std::vector<std::string> csv = lines(testsupport::readFile(written[0]));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_NE(csv[1].find(",failed,cancelled,"), std::string::npos) << csv[1];
}

// "Stop" does what a signal does to the command line: the running device
// is cancelled before it stores anything more, the rest never start and say
// so, the table stays and the window says the run stopped.
TEST_F(FleetWindowTest, StopCancelsTheRunningDeviceAndStartsNoOther) {
    // A slow flash keeps a device busy with its firmware for a while.
    testsupport::SimDevice one({"--flash-speed", "0.05"}), two({"--flash-speed", "0.05"});
    ASSERT_TRUE(one.ready() && two.ready());
    ASSERT_EQ(window->addAddress("127.0.0.1:" + one.portText()), 1);
    ASSERT_EQ(window->addAddress("127.0.0.1:" + two.portText()), 1);
    // One at a time, in table order: the first row's device runs, the other waits.
    window->parallelSpin->SetValue(1);
    const bool oneFirst = table().rows()[0].address.port == one.portText();
    testsupport::SimDevice& running = oneFirst ? one : two;
    testsupport::SimDevice& waiting = oneFirst ? two : one;
    EXPECT_FALSE(window->stopButton->IsEnabled()) << "nothing to stop";

    click(window->upgradeButton);
    ASSERT_TRUE(window->upgrading());
    EXPECT_TRUE(window->stopButton->IsEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !running.events("HOOK-START").empty(); }, 60000))
        << "the device never started its installer";
    const auto stopped = std::chrono::steady_clock::now();
    click(window->stopButton);
    EXPECT_TRUE(window->stopping());
    EXPECT_FALSE(window->stopButton->IsEnabled());
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    EXPECT_FALSE(window->checkButton->IsEnabled());
    EXPECT_EQ(status(), "Stopping the run...");
    const std::size_t stored = running.events("STORED").size();
    ASSERT_TRUE(runEnded(20000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(seconds, 10.0);
    std::printf("stopped %.2f s after the click\n", seconds);

    ASSERT_TRUE(window) << "the window stays";
    ASSERT_EQ(table().rows().size(), 2u);
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]), "failed: cancelled");
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[1]), "failed: not started: cancelled");
    EXPECT_EQ(table().rows()[1].step, "not started");
    EXPECT_TRUE(waiting.events("CONNECT").empty()) << "a device not started was contacted";
    // Nothing more was stored, and no reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(running.events("STORED").size(), stored);
    for (const std::string& s : running.events("STORED"))
        EXPECT_EQ(s.find("/tmp/reset"), std::string::npos) << s;

    const std::vector<std::string> written = reports();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(status(), wxString("Run stopped: 0 upgraded, 0 current, 2 failed. Report: " +
                                 written[0]));
    const std::vector<std::string> csv = lines(testsupport::readFile(written[0]));
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_NE(csv[1].find(",failed,cancelled,"), std::string::npos) << csv[1];
    EXPECT_NE(csv[2].find(",failed,not started: cancelled,"), std::string::npos) << csv[2];
    // Ready for the next run.
    EXPECT_TRUE(window->upgradeButton->IsEnabled());
    EXPECT_TRUE(window->checkButton->IsEnabled());
    EXPECT_TRUE(window->retryButton->IsEnabled());
    EXPECT_FALSE(window->stopButton->IsEnabled());
}

// "Check" verifies the checked rows and shows what an upgrade would do,
// with the firmware each runs; nothing reaches a device but logins and
// listings, and no canary holds a row back.
TEST_F(FleetWindowTest, CheckShowsEachRowsPlanAndStoresNothing) {
    const std::vector<std::string> carried = {"--factory-package", QV_FIRMWARE_PACKAGE2};
    testsupport::SimDevice older({"--generation", "rx350"}), current(carried), written(carried);
    ASSERT_TRUE(older.ready() && current.ready() && written.ready());
    testsupport::writeFile(written.path("/tmp/KESTO_UPGRADE_done"), "");
    // Port 1 sorts first and nothing listens there.
    ASSERT_EQ(window->addAddress("127.0.0.1:1"), 1);
    for (const testsupport::SimDevice* d : {&older, &current, &written})
        ASSERT_EQ(window->addAddress("127.0.0.1:" + d->portText()), 1);
    const auto rowOf = [&](const testsupport::SimDevice& d) {
        return table().find({"127.0.0.1", d.portText()});
    };
    window->canarySpin->SetValue(1);

    click(window->checkButton);
    EXPECT_TRUE(window->checking());
    EXPECT_TRUE(window->stopButton->IsEnabled());
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    EXPECT_FALSE(window->checkButton->IsEnabled());
    ASSERT_TRUE(runEnded(60000));

    struct Shown {
        int row;
        const char* result;
        const char* firmware;
        DeviceRow::State state;
    };
    const Shown expected[] = {
        {0, "failed: not reachable", "", DeviceRow::State::Failed},
        {rowOf(older), "would upgrade from RX350 factory to RX350 3.4.2", "RX350 factory",
         DeviceRow::State::Planned},
        {rowOf(current), "current", "RX350 3.4.2", DeviceRow::State::Succeeded},
        {rowOf(written), "would finish a written upgrade", "RX350 3.4.2",
         DeviceRow::State::Planned},
    };
    for (const Shown& e : expected) {
        SCOPED_TRACE(table().rows()[static_cast<std::size_t>(e.row)].address.text());
        wxVariant result, firmware;
        table().GetValueByRow(result, static_cast<unsigned>(e.row), DeviceTableModel::kResult);
        table().GetValueByRow(firmware, static_cast<unsigned>(e.row), DeviceTableModel::kFirmware);
        EXPECT_EQ(result.GetString(), e.result);
        EXPECT_EQ(firmware.GetString(), e.firmware);
        EXPECT_EQ(table().rows()[static_cast<std::size_t>(e.row)].state, e.state);
    }
    std::vector<std::string> runReports = reports();
    ASSERT_EQ(runReports.size(), 1u);
    EXPECT_EQ(status(), wxString("Check: 1 would be upgraded, 1 would finish a written upgrade, "
                                 "1 current, 1 failed. Report: " + runReports[0]));
    const std::vector<std::string> csv = lines(testsupport::readFile(runReports[0]));
    ASSERT_EQ(csv.size(), 5u);
    for (const char* result : {",would-upgrade,would upgrade from RX350 factory to RX350 3.4.2,",
                               ",current,current,", ",would-finish,would finish a written upgrade,",
                               ",failed,not reachable,"}) {
        EXPECT_EQ(std::count_if(csv.begin(), csv.end(),
                                [&](const std::string& l) { return l.find(result) != std::string::npos; }),
                  1)
            << result;
    }

    // "Upgrade current devices too" counts for a check as for a run.
    window->forceBox->SetValue(true);
    table().setAllChecked(false);
    table().setChecked(rowOf(current), true);
    click(window->checkButton);
    ASSERT_TRUE(runEnded(60000));
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[static_cast<std::size_t>(rowOf(current))]),
              "would upgrade from RX350 3.4.2 to RX350 3.4.2");
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[static_cast<std::size_t>(rowOf(older))]),
              "would upgrade from RX350 factory to RX350 3.4.2")
        << "a row not checked keeps what it showed";

    for (const testsupport::SimDevice* d : {&older, &current, &written}) {
        EXPECT_EQ(d->writes(), std::vector<std::string>{}) << d->portText();
        EXPECT_TRUE(d->events("REBOOT").empty()) << d->portText();
    }
    EXPECT_TRUE(testsupport::fileExists(written.path("/tmp/KESTO_UPGRADE_done")));
}

// A check that hangs on a device that never answers is stopped like a run.
TEST_F(FleetWindowTest, StopEndsACheck) {
    testsupport::SimDevice silent({"--fault", "never-answer"});
    ASSERT_TRUE(silent.ready());
    ASSERT_EQ(window->addAddress("127.0.0.1:" + silent.portText()), 1);
    click(window->checkButton);
    ASSERT_TRUE(pumpUntil([&] { return !silent.events("FAULT").empty(); }, 20000));
    click(window->stopButton);
    EXPECT_EQ(status(), "Stopping the check...");
    ASSERT_TRUE(runEnded(10000));
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]), "failed: cancelled");
    EXPECT_TRUE(status().StartsWith("Check stopped: 0 would be upgraded, 0 would finish a written "
                                    "upgrade, 0 current, 1 failed. Report: "))
        << status();
}

}  // namespace
