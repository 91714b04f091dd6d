// The fleet window under Xvfb without a lab: the address field, search
// results merged into the table in address order, tick-all, the column
// headers, runs against addresses that refuse at once (Upgrade ticked and
// its question, Retry, Save report, where the report goes), the password
// field against simulated devices, the close box during a run, "Stop", an
// interrupted row finished by Retry, the dry run, the detail pane, sorting,
// "Failed only", keys, the summary line, against simulated devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "fleet/address_list.h"
#include "fleet/fleet_window.h"
#include "settings/settings.h"
#include "upgrade/reasons.h"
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
    // A click on `button` (Upgrade ticked, or Retry after an upgrade) with
    // its confirmation answered: the question asked.
    wxString clickConfirmed(wxButton* button, int answer = wxID_YES) {
        wxString message, caption;
        long style = 0;
        wxTEST_DIALOG(click(button), ExpectMessageBox(&message, &caption, answer, &style));
        EXPECT_TRUE(style & wxNO_DEFAULT) << "the safe answer is the default";
        return message;
    }
    wxString upgradeTicked() { return clickConfirmed(window->upgradeButton); }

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
        // A list: each entry must be an address, else nothing is added.
        {"10.213.0.13 21", false, "Not an address: \"21\" (A.B.C.D or A.B.C.D:PORT).", three},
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

struct ListCase {
    const char* name;
    std::string text;
    std::vector<std::string> addresses;               // as text(), in the order given
    std::vector<std::pair<int, std::string>> problems;  // line, quoted text
    int repeats;
};

TEST(FleetAddressList, ReadsFilesPastesAndSearchOutput) {
    const std::vector<ListCase> cases = {
        {"one a line, the last without a line end", "10.0.0.9\n10.0.0.10:2121",
         {"10.0.0.9", "10.0.0.10:2121"}, {}, 0},
        {"blank lines and comments", "# site A\n\n   \n10.0.0.1   # rack 3\n#10.0.0.2\n",
         {"10.0.0.1"}, {}, 0},
        {"Windows line ends", "10.0.0.1\r\n10.0.0.2:2121\r\n\r\n", {"10.0.0.1", "10.0.0.2:2121"},
         {}, 0},
        {"quelvard-cli search lines: the first field",
         "10.0.0.5\t2.1.0\tPanel, hall\tZB4410\t1.0\teth0\n10.0.0.6\t-\t10.0.0.99\t\t\teth0\n",
         {"10.0.0.5", "10.0.0.6"}, {}, 0},
        {"pasted: blanks, commas, semicolons, line ends",
         " 10.0.0.1, 10.0.0.2;10.0.0.3  10.0.0.4\n10.0.0.5;\n", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}, {}, 0},
        {"one device under three spellings", "10.0.0.1\n10.0.0.1:21\n10.0.0.1:021, 10.0.0.1:22",
         {"10.0.0.1", "10.0.0.1:22"}, {}, 2},
        {"bad lines named by number",
         "10.0.0.1\n10.0.0.x\n\n999.1.1.1:21\n10.0.0.2:0\n10.0.0.3 host.local\n",
         {"10.0.0.1", "10.0.0.3"},
         {{2, "10.0.0.x"}, {4, "999.1.1.1:21"}, {5, "10.0.0.2:0"}, {6, "host.local"}}, 0},
        {"a file's bytes are escaped and cut", "\x1b[2J\x07\xff\n" + std::string(200, 'a') + "\n",
         {}, {{1, "\\x1b[2J\\x07\\xff"}, {2, std::string(60, 'a') + "..."}}, 0},
        {"nothing at all", "", {}, {}, 0},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fleet::AddressList list = fleet::parseAddressList(c.text);
        std::vector<std::string> got;
        for (const upgrade::DeviceAddress& a : list.addresses) got.push_back(a.text());
        EXPECT_EQ(got, c.addresses);
        std::vector<std::pair<int, std::string>> problems;
        for (const fleet::AddressListProblem& p : list.problems) problems.emplace_back(p.line, p.text);
        EXPECT_EQ(problems, c.problems);
        EXPECT_EQ(list.repeats, c.repeats);
        EXPECT_FALSE(list.tooMany);
    }
    // The message names the first problems and counts the rest.
    EXPECT_EQ(fleet::describeProblems(fleet::parseAddressList("a\nb\n10.0.0.1\nc\nd\ne\n")),
              "line 1: \"a\", line 2: \"b\", line 4: \"c\" and 2 more");

    // A list is a site: past the limit it says so rather than growing.
    std::string many;
    for (std::size_t i = 0; i <= fleet::kAddressListEntries; ++i)
        many += "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                std::to_string(i % 256) + "\n";
    const fleet::AddressList big = fleet::parseAddressList(many);
    EXPECT_TRUE(big.tooMany);
    EXPECT_EQ(big.addresses.size(), fleet::kAddressListEntries);

    // What the window saves reads back the same.
    const std::vector<upgrade::DeviceAddress> saved = {{"10.0.0.1", "21"}, {"10.0.0.2", "2121"}};
    const fleet::AddressList back = fleet::parseAddressList(fleet::addressListText(saved));
    ASSERT_EQ(back.addresses.size(), 2u);
    EXPECT_EQ(back.addresses[1].text(), "10.0.0.2:2121");
    EXPECT_TRUE(back.problems.empty());
}

TEST_F(FleetWindowTest, ImportSaveAndPasteLists) {
    // A list as a technician keeps it: comments, a search's lines, CRLF, a repeat.
    const std::string good = dir.file("site.txt");
    testsupport::writeFile(good,
                           "# hall 2\r\n10.20.0.10\r\n\r\n10.20.0.9\t2.1\tPanel\tZB\t1.0\teth0\r\n"
                           "10.20.0.10:21   # again\r\n10.20.0.11:2121\r\n");
    ASSERT_EQ(window->importList(good), 1);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.20.0.9", "10.20.0.10", "10.20.0.11:2121"}));
    EXPECT_EQ(status(), wxString("Imported 3 devices from ") + good + ".");
    for (const DeviceRow& row : table().rows()) EXPECT_TRUE(row.checked) << row.address.text();
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (3)");

    // A file with a bad line adds nothing, and says where.
    const std::string bad = dir.file("bad.txt");
    testsupport::writeFile(bad, "10.20.0.20\n10.20.0.21\n10.20.0.300\n\n10.20.0.22 x\n");
    EXPECT_EQ(window->importList(bad), 0);
    EXPECT_EQ(status(), wxString("Nothing imported from ") + bad +
                            ": not an address at line 3: \"10.20.0.300\", line 5: \"x\".");
    EXPECT_EQ(addresses().size(), 3u);
    // Known addresses again: read, nothing new.
    EXPECT_EQ(window->importList(good), 1);
    EXPECT_EQ(status(), wxString("Imported 0 devices from ") + good + "; 3 already in the table.");
    EXPECT_EQ(window->importList(dir.file("none.txt")), 0);
    EXPECT_EQ(status(), wxString(dir.file("none.txt")) + " cannot be read.");
    const std::string huge = dir.file("huge.txt");
    testsupport::writeFile(huge, std::string(fleet::kAddressListBytes + 1, '\n'));
    EXPECT_EQ(window->importList(huge), 0);
    EXPECT_EQ(status(), wxString("Nothing imported: ") + huge + " is longer than 256 KB.");
    EXPECT_EQ(addresses().size(), 3u);

    // Pasted into the field: one row each, whatever separates them.
    window->addressField->SetValue("10.20.0.30, 10.20.0.31;10.20.0.32\n10.20.0.9 10.20.0.33");
    click(window->addButton);
    EXPECT_EQ(status(), "Added 4 devices; 1 already in the table.");
    EXPECT_EQ(window->addressField->GetValue(), "");
    EXPECT_EQ(addresses().size(), 7u);
    window->addressField->SetValue("10.20.0.40\n10.20.0.41:99999\n10.20.0.42");
    click(window->addButton);
    EXPECT_EQ(status(), "Not an address: \"10.20.0.41:99999\" (A.B.C.D or A.B.C.D:PORT).");
    EXPECT_EQ(addresses().size(), 7u) << "a pasted list with a bad entry adds nothing";

    // Saved in address order, and read back by an import.
    const std::string out = dir.file("out.txt");
    ASSERT_EQ(window->saveList(out), 1);
    const std::vector<std::string> saved = lines(testsupport::readFile(out));
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved[0].rfind("#", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(saved.begin() + 1, saved.end()), addresses());
    EXPECT_EQ(window->saveList(dir.file("no-such-folder/out.txt")), 0);
    EXPECT_EQ(status(), wxString("The list could not be written to ") +
                            dir.file("no-such-folder/out.txt"));
}

TEST_F(FleetWindowTest, RemoveAndTheListKeptForTheNextWindow) {
    const std::string savedPath = dir.file("state") + "/quelvard-upgrader/fleet-devices.txt";
    EXPECT_EQ(fleet::savedListPath(), savedPath);
    EXPECT_FALSE(window->removeButton->IsEnabled()) << "nothing selected";
    window->addAddress("10.30.0.1 10.30.0.2 10.30.0.3 10.30.0.4:2121");
    ASSERT_EQ(addresses().size(), 4u);
    // Each change is written at once.
    EXPECT_EQ(fleet::parseAddressList(testsupport::readFile(savedPath)).addresses.size(), 4u);

    window->deviceTable->Select(table().itemOf(table().find({"10.30.0.2", "21"})));
    window->deviceTable->Select(table().itemOf(table().find({"10.30.0.4", "2121"})));
    window->showDetail(table().find({"10.30.0.4", "2121"}));
    window->deviceTable->Select(table().itemOf(table().find({"10.30.0.2", "21"})));
    wxDataViewEvent selected(wxEVT_DATAVIEW_SELECTION_CHANGED, window->deviceTable, wxDataViewItem());
    window->deviceTable->ProcessWindowEvent(selected);
    EXPECT_TRUE(window->removeButton->IsEnabled());
    // Delete does what the button does.
    wxKeyEvent del(wxEVT_CHAR_HOOK);
    del.m_keyCode = WXK_DELETE;
    del.SetEventObject(window->deviceTable);
    window->deviceTable->ProcessWindowEvent(del);
    EXPECT_EQ(status(), "Removed 2 devices.");
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.30.0.1", "10.30.0.3"}));
    EXPECT_EQ(window->detailRow(), -1) << "the pane shows no other row in the removed one's place";
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (2)");
    EXPECT_FALSE(window->removeButton->IsEnabled());
    EXPECT_EQ(window->removeSelected(), 0);
    std::vector<std::string> onDisk;
    for (const auto& a : fleet::parseAddressList(testsupport::readFile(savedPath)).addresses)
        onDisk.push_back(a.text());
    EXPECT_EQ(onDisk, addresses());
    // No temporary file left beside it.
    EXPECT_EQ(filesStartingWith(dir.file("state") + "/quelvard-upgrader", "fleet-devices").size(), 1u);

    // A list that cannot be kept is said, with what was done.
    fs::create_directories(dir.file("blocked"));
    testsupport::writeFile(dir.file("blocked/quelvard-upgrader"), "a file, not a folder");
    setenv("XDG_STATE_HOME", dir.file("blocked").c_str(), 1);
    window->addAddress("10.30.0.9");
    EXPECT_EQ(status(), wxString("Added 10.30.0.9. The device list could not be kept in ") +
                            dir.file("blocked") + "/quelvard-upgrader/fleet-devices.txt.");
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    window->deviceTable->UnselectAll();
    window->deviceTable->Select(table().itemOf(table().find({"10.30.0.9", "21"})));
    EXPECT_EQ(window->removeSelected(), 1);

    // The next window starts with the same rows, none ticked.
    window->Destroy();
    pumpEvents(50);
    window = new fleet::FleetWindow(nullptr);
    window->Show();
    pumpEvents(50);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.30.0.1", "10.30.0.3"}));
    EXPECT_EQ(table().checkedCount(), 0);
    EXPECT_EQ(status(), "2 devices from the last time: tick them, then upgrade.");

    // A damaged file: its bad lines are skipped, the good ones kept.
    window->Destroy();
    pumpEvents(50);
    testsupport::writeFile(savedPath, std::string("10.30.0.7\n\x01\xfe garbage\n10.30.0.5:65536\n") +
                                          "10.30.0.6\n" + std::string(300, 'x'));
    window = new fleet::FleetWindow(nullptr);
    pumpEvents(50);
    EXPECT_EQ(addresses(), (std::vector<std::string>{"10.30.0.6", "10.30.0.7"}));
    window->Destroy();
    pumpEvents(50);
    // Longer than the limit: read up to its last whole line there.
    std::string longList;
    for (int i = 0; longList.size() < fleet::kAddressListBytes; ++i)
        longList += "10.31." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
    testsupport::writeFile(savedPath, longList);
    window = new fleet::FleetWindow(nullptr);
    pumpEvents(50);
    EXPECT_GT(addresses().size(), 4000u);
    EXPECT_LE(addresses().size(), fleet::kAddressListEntries);
}

TEST_F(FleetWindowTest, ProgressReachesTheTableInBatches) {
    window->addAddress("10.40.0.1 10.40.0.2 10.40.0.3");
    const long before = table().notifications();
    // Many reports for two rows between flushes: the control hears of each
    // row once, and of nothing before the flush.
    for (int percent = 0; percent < 50; ++percent) {
        table().setProgress(0, "sending", percent, false);
        table().setProgress(2, "sending", percent, percent > 40);
    }
    table().setVerified(2, "RX350 3.4.1", false);
    EXPECT_EQ(table().notifications(), before);
    EXPECT_EQ(table().rows()[0].percent, 49) << "the row itself is up to date at once";
    table().flushChanges();
    EXPECT_EQ(table().notifications(), before + 2);
    table().flushChanges();
    EXPECT_EQ(table().notifications(), before + 2);
    // A row added or removed before the flush: the pending changes follow
    // their rows, not their old indexes.
    table().setProgress(2, "restarting", 80, true);
    window->addAddress("10.40.0.0");
    table().flushChanges();
    wxVariant step;
    table().GetValueByRow(step, 3, DeviceTableModel::kStep);
    EXPECT_EQ(step.GetString(), "restarting");
    EXPECT_TRUE(table().rows()[3].pastInstallerStart);
    // Outside a run the window's own reports show at once.
    const long now = table().notifications();
    window->showProgress({"10.40.0.1", "21"}, upgrade::Phase::SendingPackage, "sending", 10);
    EXPECT_EQ(table().notifications(), now + 1);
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
    EXPECT_EQ(titles, (std::vector<wxString>{"", "Address", "Result", "Step", "Progress",
                                             "Firmware", "Description", "Model", "Panel Version",
                                             "Quelvard Version"}));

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
    EXPECT_EQ(cell.GetString(), wxString::FromUTF8("RX350 3.4.1 \xe2\x86\x92 =1\\x1b[2J\\tx"));
    table().GetValueByRow(cell, 0, DeviceTableModel::kResult);
    EXPECT_EQ(cell.GetString(), "failed: came back running =1\\x1b[2J\\tx, not RX350 3.4.2");
}

// The contrast of a text colour against white (WCAG's formula): 4.5 reads.
double contrastOnWhite(const wxColour& c) {
    const auto linear = [](unsigned char v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double l = 0.2126 * linear(c.Red()) + 0.7152 * linear(c.Green()) + 0.0722 * linear(c.Blue());
    return 1.05 / (l + 0.05);
}

TEST_F(FleetWindowTest, ResultsInColourAndLateProgressDoesNotReopenARow) {
    for (const char* address : {"10.213.0.11", "10.213.0.12", "10.213.0.13"})
        ASSERT_EQ(window->addAddress(address), 1);
    upgrade::DeviceAddress first{"10.213.0.11", "21"}, second{"10.213.0.12", "21"},
        third{"10.213.0.13", "21"};

    window->showProgress(first, upgrade::Phase::SendingPackage, "sending package", 20);
    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Running);
    EXPECT_FALSE(table().rows()[0].pastInstallerStart);
    wxVariant cell;
    table().GetValueByRow(cell, 0, DeviceTableModel::kStep);
    EXPECT_EQ(cell.GetString(), "sending package");
    table().GetValueByRow(cell, 0, DeviceTableModel::kProgress);
    EXPECT_EQ(cell.GetLong(), 20);
    window->showProgress(third, upgrade::Phase::WaitingDone, "waiting for the flash", 50);
    EXPECT_TRUE(table().rows()[2].pastInstallerStart);

    upgrade::DeviceReport good;
    good.address = first;
    good.result = upgrade::Result::Upgraded;
    window->showFinished(good);
    upgrade::DeviceReport bad;
    bad.address = second;
    bad.detail = "package refused";
    window->showFinished(bad);
    upgrade::DeviceReport stopped;
    stopped.address = third;
    stopped.result = upgrade::Result::Interrupted;
    stopped.detail = "stopped while the device writes its firmware: do not switch it off";
    window->showFinished(stopped);
    window->showProgress(first, upgrade::Phase::Finished, "restarting", 95);  // overtaken by the end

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
    const Shown upgraded = shown(0), failed = shown(1), interrupted = shown(2);
    EXPECT_EQ(upgraded.result, "upgraded");
    EXPECT_EQ(upgraded.percent, 100);
    EXPECT_EQ(failed.result, "failed: package refused");
    EXPECT_EQ(interrupted.result,
              "interrupted: stopped while the device writes its firmware: do not switch it off");
    // The step it was stopped in stays.
    EXPECT_EQ(interrupted.percent, 50);
    EXPECT_EQ(table().rows()[2].step, "waiting for the flash");
    // Green, red and orange (red above green above blue), not merely
    // different, and each readable on a white row.
    EXPECT_GT(upgraded.colour.Green(), upgraded.colour.Red());
    EXPECT_GT(failed.colour.Red(), failed.colour.Green());
    EXPECT_GT(interrupted.colour.Red(), interrupted.colour.Green());
    EXPECT_GT(interrupted.colour.Green(), interrupted.colour.Blue());
    EXPECT_GT(interrupted.colour.Green(), failed.colour.Green() + 40) << "too close to red";
    for (const Shown& s : {upgraded, failed, interrupted})
        EXPECT_GE(contrastOnWhite(s.colour), 4.5) << s.result;
    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Succeeded);
    EXPECT_EQ(table().rows()[2].state, DeviceRow::State::Interrupted);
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
    auto box = [&] { return window->tickAllBox->Get3StateValue(); };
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
        wxCommandEvent event(wxEVT_CHECKBOX, window->tickAllBox->GetId());
        event.SetEventObject(window->tickAllBox);
        window->tickAllBox->ProcessWindowEvent(event);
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
        // Hidden until a search fills them.
        if (column->IsHidden()) continue;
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
    const char* detail;          // how the row's reason starts
    std::vector<std::string> logins;  // the device's answers to the logins, first ones
    bool factoryWarning;         // only the factory password let the run in
};

TEST_F(FleetWindowTest, PasswordFieldIsMaskedReachesTheRunAndNothingElse) {
    EXPECT_TRUE(window->passwordField->HasFlag(wxTE_PASSWORD));
    const std::string site = "site-pw-4821";
    const std::vector<PasswordCase> cases = {
        {"typed", site.c_str(), site.c_str(), nullptr, "unknown generation", {"230"}, false},
        {"empty: the environment's", site.c_str(), "", site.c_str(), "unknown generation", {"230"},
         false},
        // Asked for it: no warning.
        {"empty: the factory one", nullptr, "", nullptr, "unknown generation", {"230"}, false},
        {"empty, a site password on the device", site.c_str(), "", nullptr, "login refused",
         {"530", "530"}, false},
        {"typed and refused: the factory one next", nullptr, "typed-pw-77", nullptr,
         "unknown generation", {"530", "230"}, true},
        {"typed wins over the environment", site.c_str(), site.c_str(), "env-pw-55",
         "unknown generation", {"230"}, false},
    };
    const std::vector<std::string> secrets = {site, "typed-pw-77", "env-pw-55",
                                              quelvard::factoryPassword()};
    bool warned = false;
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
        upgradeTicked();
        const bool ended = runEnded(60000);
        std::string output = out.finish() + err.finish();
        unsetenv("QUELVARD_PASSWORD");
        ASSERT_TRUE(ended);

        const DeviceRow& row = table().rows()[static_cast<std::size_t>(table().find(address))];
        const wxString result = DeviceTableModel::resultText(row);
        EXPECT_TRUE(result.StartsWith(wxString("failed: ") + c.detail)) << result;
        // The warning in the row, the detail pane and the summary line.
        ASSERT_TRUE(row.report);
        EXPECT_EQ(row.report->factoryPassword, c.factoryWarning);
        EXPECT_EQ(result.EndsWith(" (warning: factory password)"), c.factoryWarning) << result;
        window->showDetail(table().find(address));
        EXPECT_EQ(window->detailPane->GetValue().Contains(upgrade::kFactoryPasswordWarning),
                  c.factoryWarning);
        // The summary counts every row of the table, this case's and the earlier ones'.
        warned = warned || c.factoryWarning;
        EXPECT_EQ(window->summaryText->GetLabel().Contains(
                      "1 device let in only with the factory password"),
                  warned)
            << window->summaryText->GetLabel();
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

// Reports as a run would give them, without a network.
upgrade::DeviceReport reportFor(const std::string& host, upgrade::Result result,
                                const std::string& detail) {
    upgrade::DeviceReport report;
    report.address = {host, "21"};
    report.result = result;
    report.detail = detail;
    return report;
}

// The run buttons say what they act on: the ticked rows, counted; an
// upgrade asks first, its safe answer the default, and No starts nothing.
TEST_F(FleetWindowTest, RunButtonsCountTheTickedRowsAndAnUpgradeAsksFirst) {
    for (const char* address : {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3"})
        ASSERT_EQ(window->addAddress(address), 1);
    struct Step {
        int row;  // the row ticked or cleared; -1: "Tick all"
        bool on;
        const char* upgrade;
        const char* dryRun;
        wxCheckBoxState tickAll;
    };
    const std::vector<Step> steps = {
        {0, false, "&Upgrade ticked (2)", "&Dry run (2)", wxCHK_UNDETERMINED},
        {1, false, "&Upgrade ticked (1)", "&Dry run (1)", wxCHK_UNDETERMINED},
        {2, false, "&Upgrade ticked (0)", "&Dry run (0)", wxCHK_UNCHECKED},
        {-1, true, "&Upgrade ticked (3)", "&Dry run (3)", wxCHK_CHECKED},
        {1, false, "&Upgrade ticked (2)", "&Dry run (2)", wxCHK_UNDETERMINED},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.upgrade);
        if (step.row >= 0) {
            check(step.row, step.on);
        } else {
            wxCommandEvent event(wxEVT_CHECKBOX, window->tickAllBox->GetId());
            event.SetEventObject(window->tickAllBox);
            window->tickAllBox->ProcessWindowEvent(event);
        }
        EXPECT_EQ(window->upgradeButton->GetLabel(), step.upgrade);
        EXPECT_EQ(window->dryRunButton->GetLabel(), step.dryRun);
        EXPECT_EQ(window->tickAllBox->Get3StateValue(), step.tickAll);
        const bool any = std::string(step.upgrade) != "&Upgrade ticked (0)";
        EXPECT_EQ(window->upgradeButton->IsEnabled(), any);
        EXPECT_EQ(window->dryRunButton->IsEnabled(), any);
    }
    EXPECT_EQ(window->tickAllBox->GetLabel(), "Tick a&ll");
    EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (0)") << "no run yet";

    // No: nothing starts, nothing is written.
    EXPECT_EQ(clickConfirmed(window->upgradeButton, wxID_NO), "Upgrade and restart 2 devices?");
    EXPECT_FALSE(window->running());
    EXPECT_EQ(status(), "Nothing was started.");
    EXPECT_TRUE(reports().empty());
    for (const DeviceRow& row : table().rows()) EXPECT_EQ(row.state, DeviceRow::State::Idle);
    // Yes: the ticked rows run, and only they.
    EXPECT_EQ(upgradeTicked(), "Upgrade and restart 2 devices?");
    EXPECT_TRUE(window->upgrading());
    ASSERT_TRUE(runEnded(30000));
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (2)");
}

// The table's own tools: "Failed only", tick-all and the counts within
// it, sorting by a header, Space, Ctrl+C, and the detail pane.
TEST_F(FleetWindowTest, FilterSortKeysAndTheDetailPane) {
    for (const char* address : {"10.0.0.9", "10.0.0.10", "10.0.0.2", "10.0.0.100"})
        ASSERT_EQ(window->addAddress(address), 1);
    // 10.0.0.2 interrupted, 10.0.0.9 upgraded, 10.0.0.10 failed, 10.0.0.100 never run.
    upgrade::DeviceReport interrupted =
        reportFor("10.0.0.2", upgrade::Result::Interrupted,
                  "stopped while the device writes its firmware: do not switch it off; run again "
                  "to send its restart");
    interrupted.evidence = {{upgrade::DeviceState::Triggered, "STOR /tmp/go: 226 \x1b[2Jdone"}};
    interrupted.firmwareBefore = "RX350 factory";
    window->showFinished(interrupted);
    upgrade::DeviceReport upgraded = reportFor("10.0.0.9", upgrade::Result::Upgraded, "");
    upgraded.factoryPassword = true;
    upgraded.firmwareBefore = "RX350 factory";
    upgraded.firmwareAfter = "RX350 3.4.2";
    window->showFinished(upgraded);
    window->showFinished(reportFor("10.0.0.10", upgrade::Result::Failed,
                                   "package refused (550): free space on the device, then run again"));
    // The rows the control is given, in the model's order (GTK's tree
    // view under Xvfb gives no row positions to read back).
    const auto hostOf = [&](const wxDataViewItem& item) {
        const int row = table().indexOf(item);
        return row < 0 ? std::string("?") : table().rows()[static_cast<std::size_t>(row)].address.host;
    };
    const auto shownOrder = [&] {
        std::vector<std::string> out;
        for (unsigned view = 0; view < table().GetCount(); ++view)
            out.push_back(hostOf(table().GetItem(view)));
        return out;
    };
    // The order a header click gives: the control sorts with the model's Compare.
    const auto sortedBy = [&](unsigned modelColumn, bool ascending) {
        std::vector<wxDataViewItem> items;
        for (unsigned view = 0; view < table().GetCount(); ++view) items.push_back(table().GetItem(view));
        std::sort(items.begin(), items.end(), [&](const wxDataViewItem& a, const wxDataViewItem& b) {
            return table().Compare(a, b, modelColumn, ascending) < 0;
        });
        std::vector<std::string> out;
        for (const wxDataViewItem& item : items) out.push_back(hostOf(item));
        return out;
    };
    using Hosts = std::vector<std::string>;
    EXPECT_EQ(shownOrder(), (Hosts{"10.0.0.2", "10.0.0.9", "10.0.0.10", "10.0.0.100"}));

    // Failed only: the rows that need another run, interrupted among them.
    window->failedOnlyBox->SetValue(true);
    wxCommandEvent filter(wxEVT_CHECKBOX, window->failedOnlyBox->GetId());
    filter.SetEventObject(window->failedOnlyBox);
    window->failedOnlyBox->ProcessWindowEvent(filter);
    EXPECT_EQ(shownOrder(), (Hosts{"10.0.0.2", "10.0.0.10"}));
    // The buttons count, and tick-all ticks, the rows shown only.
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (2)");
    check(1, false);  // the control's second row: 10.0.0.10
    EXPECT_FALSE(table().rows()[static_cast<std::size_t>(table().find({"10.0.0.10", "21"}))].checked);
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (1)");
    wxCommandEvent tickAll(wxEVT_CHECKBOX, window->tickAllBox->GetId());
    tickAll.SetEventObject(window->tickAllBox);
    window->tickAllBox->ProcessWindowEvent(tickAll);
    window->tickAllBox->ProcessWindowEvent(tickAll);  // all shown ticked: now none
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (0)");
    EXPECT_TRUE(table().rows()[static_cast<std::size_t>(table().find({"10.0.0.9", "21"}))].checked)
        << "a hidden row keeps its tick";
    // An address added meanwhile is not hidden from the status bar.
    ASSERT_EQ(window->addAddress("10.0.0.50"), 1);
    EXPECT_EQ(status(), "Added 10.0.0.50 (hidden by \"Failed only\").");
    EXPECT_EQ(shownOrder(), (Hosts{"10.0.0.2", "10.0.0.10"}));
    window->failedOnlyBox->SetValue(false);
    window->failedOnlyBox->ProcessWindowEvent(filter);
    EXPECT_EQ(shownOrder(), (Hosts{"10.0.0.2", "10.0.0.9", "10.0.0.10", "10.0.0.50", "10.0.0.100"}));

    // A header click sorts: addresses by number, results by text.
    struct Sort {
        unsigned column;  // the control's column
        bool ascending;
        Hosts order;
    };
    const std::vector<Sort> sorts = {
        {1, false, {"10.0.0.100", "10.0.0.50", "10.0.0.10", "10.0.0.9", "10.0.0.2"}},
        // "", "", "failed: ...", "interrupted: ...", "upgraded ..."; ties in address order.
        {2, true, {"10.0.0.50", "10.0.0.100", "10.0.0.10", "10.0.0.2", "10.0.0.9"}},
    };
    for (const Sort& sort : sorts) {
        wxDataViewColumn* column = window->deviceTable->GetColumn(sort.column);
        SCOPED_TRACE(column->GetTitle().ToStdString());
        EXPECT_TRUE(column->IsSortable());
        EXPECT_EQ(sortedBy(column->GetModelColumn(), sort.ascending), sort.order);
    }
    // Until a header is clicked, the rows stay in address order.
    EXPECT_FALSE(window->deviceTable->GetSortingColumn());

    // Space ticks the selected rows, or clears them when all are ticked.
    const int failedRow = table().find({"10.0.0.10", "21"});
    const int upgradedRow = table().find({"10.0.0.9", "21"});
    table().setAllChecked(false);
    window->deviceTable->UnselectAll();
    window->deviceTable->Select(table().itemOf(failedRow));
    window->deviceTable->Select(table().itemOf(upgradedRow));
    const auto key = [&](int code, int modifiers) {
        wxKeyEvent event(wxEVT_CHAR_HOOK);
        event.m_keyCode = code;
        event.m_controlDown = (modifiers & wxMOD_CONTROL) != 0;
        event.SetEventObject(window->deviceTable);
        window->deviceTable->ProcessWindowEvent(event);
    };
    key(WXK_SPACE, wxMOD_NONE);
    EXPECT_TRUE(table().rows()[static_cast<std::size_t>(failedRow)].checked);
    EXPECT_TRUE(table().rows()[static_cast<std::size_t>(upgradedRow)].checked);
    EXPECT_EQ(window->upgradeButton->GetLabel(), "&Upgrade ticked (2)");
    key(WXK_SPACE, wxMOD_NONE);
    EXPECT_EQ(table().checkedCount(), 0);
    // Ctrl+C copies the selected addresses, one a line.
    key('C', wxMOD_CONTROL);
    EXPECT_EQ(status(), "Copied: 10.0.0.9\n10.0.0.10");
    EXPECT_EQ(window->copyAddresses(), "10.0.0.9\n10.0.0.10");

    // A double-click or Enter opens a row in the detail pane: the whole result,
    // the firmware, the warning, the evidence (escaped).
    struct Detail {
        const char* host;
        std::vector<std::string> lines;
    };
    const std::vector<Detail> details = {
        {"10.0.0.2",
         {"Address: 10.0.0.2", "Result: interrupted: stopped while the device writes its "
          "firmware: do not switch it off; run again to send its restart",
          "Firmware: RX350 factory", "Evidence:", "STOR /tmp/go: 226 \\x1b[2Jdone"}},
        {"10.0.0.9",
         {"Result: upgraded (warning: factory password)",
          "Firmware: RX350 factory \xe2\x86\x92 RX350 3.4.2",
          std::string("Warning: ") + upgrade::kFactoryPasswordWarning}},
        {"10.0.0.10", {"Result: failed: package refused (550): free space on the device, then run again"}},
        {"10.0.0.100", {"Address: 10.0.0.100", "Result: none yet"}},
    };
    for (const Detail& d : details) {
        SCOPED_TRACE(d.host);
        const wxDataViewItem item = table().itemOf(table().find({d.host, "21"}));
        wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, window->deviceTable, item);
        window->deviceTable->ProcessWindowEvent(activated);
        EXPECT_EQ(window->detailRow(), table().find({d.host, "21"}));
        EXPECT_EQ(window->deviceTable->GetSelection(), item);
        const std::string pane = window->detailPane->GetValue().utf8_string();
        for (const std::string& line : d.lines)
            EXPECT_NE(pane.find(line), std::string::npos) << line << "\nin:\n" << pane;
        EXPECT_EQ(pane.find('\x1b'), std::string::npos) << "an escape reached the pane";
    }
    EXPECT_EQ(window->detailPane->GetValue().Contains("Warning"), false);
}

// The step log as the detail pane shows it: its end only, from a line's
// start, every line escaped; a log that is missing says so.
TEST(FleetStepLog, TailIsBoundedWholeLinesAndEscaped) {
    testsupport::ScopedWorkDir dir;
    const std::string path = dir.file("10.0.0.9.log");
    std::string log;
    for (int i = 0; i < 100; ++i) log += "line " + std::to_string(i) + " \x1b[31mred\r\n";
    testsupport::writeFile(path, log);
    const std::string whole = fleet::stepLogTail(path, 1 << 16).utf8_string();
    EXPECT_EQ(whole.rfind("line 0 \\x1b[31mred\\r\n", 0), 0u) << whole.substr(0, 80);
    EXPECT_EQ(lines(whole).size(), 100u);

    const std::string tail = fleet::stepLogTail(path, 100).utf8_string();
    const std::vector<std::string> shown = lines(tail);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("(the first ", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1].rfind("line ", 0), 0u) << "a cut line was shown: " << shown[1];
    EXPECT_EQ(shown.back(), "line 99 \\x1b[31mred\\r");
    EXPECT_LE(tail.size(), 200u);
    EXPECT_EQ(tail.find('\x1b'), std::string::npos);

    EXPECT_EQ(fleet::stepLogTail(dir.file("missing.log"), 100), "(the step log cannot be read)");
}

// A 1024-pixel screen: the address and the whole width of Result show
// without scrolling, with the search's columns hidden and shown.
TEST_F(FleetWindowTest, AddressAndResultFitA1024PixelWindow) {
    window->SetSize(1024, 768);
    pumpEvents(200);
    EXPECT_LE(window->GetSize().x, 1024);
    const auto resultEdge = [&] {
        int edge = 0;
        for (unsigned c = 0; c < window->deviceTable->GetColumnCount(); ++c) {
            const wxDataViewColumn* column = window->deviceTable->GetColumn(c);
            if (column->IsHidden()) continue;
            edge += column->GetWidth();
            if (column->GetModelColumn() == DeviceTableModel::kResult) return edge;
        }
        return -1;
    };
    const auto hidden = [&] {
        std::vector<wxString> out;
        for (unsigned c = 0; c < window->deviceTable->GetColumnCount(); ++c)
            if (window->deviceTable->GetColumn(c)->IsHidden())
                out.push_back(window->deviceTable->GetColumn(c)->GetTitle());
        return out;
    };
    EXPECT_EQ(hidden(), (std::vector<wxString>{"Description", "Model", "Panel Version",
                                               "Quelvard Version"}));
    const int edge = resultEdge();
    EXPECT_GT(edge, 0);
    EXPECT_LE(edge, window->deviceTable->GetClientSize().x);
    // Result has room for a reason, not only its first word.
    EXPECT_GE(window->deviceTable->GetColumn(2)->GetWidth(), 300);
    std::printf("Result ends at %d of %d pixels\n", edge, window->deviceTable->GetClientSize().x);
    // Every control shows whole: none pushed past the window's edge.
    for (wxWindow* control :
         std::vector<wxWindow*>{window->searchButton, window->addressField, window->addButton,
                                window->passwordField, window->parallelSpin, window->forceBox,
                                window->dryRunButton, window->stopButton, window->removeButton,
                                window->importButton, window->saveListButton, window->saveButton}) {
        const wxRect at = control->GetRect();
        EXPECT_GE(at.x, 0) << control->GetName();
        EXPECT_LE(at.GetRight(), window->GetClientSize().x) << control->GetName();
        EXPECT_GE(at.width, control->GetBestSize().x) << control->GetName() << " is squeezed";
    }

    window->showSearch(1, replies({{"10.213.0.11", "2.04|RX350|Hall|6.15|1"}}));
    pumpEvents(100);
    EXPECT_TRUE(hidden().empty());
    EXPECT_EQ(resultEdge(), edge) << "the search's columns come after Result";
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
    upgradeTicked();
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
    // The engine's detail as it is: it names what to do next.
    ASSERT_TRUE(table().rows()[0].report);
    EXPECT_EQ(table().rows()[0].report->detail.rfind("not reachable: ", 0), 0u)
        << table().rows()[0].report->detail;
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]),
              wxString("failed: " + table().rows()[0].report->detail));
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);  // not checked: not run
    EXPECT_TRUE(window->retryButton->IsEnabled());
    EXPECT_TRUE(window->saveButton->IsEnabled());

    // The report lies beside the device's step log in the run's own state
    // folder (XDG_STATE_HOME), not in the folder the window started in.
    std::vector<std::string> written = reports();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(window->reportField->GetValue(), wxString(written[0]));
    EXPECT_EQ(status(), wxString("0 upgraded, 0 current, 1 failed, 0 interrupted, 0 not started. "
                                 "Report: " + written[0]));
    EXPECT_EQ(fs::path(written[0]).parent_path().parent_path(), fs::path(runsDir()));
    EXPECT_TRUE(fs::exists(fs::path(written[0]).parent_path() / upgrade::stepLogName("127.0.0.1", "1")));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("quelvard-report-", 0), 0u) << entry.path();
    std::vector<std::string> csv = lines(testsupport::readFile(written[0]));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[0], "address,port,generation,result,detail,started,finished,seconds,before,after");
    EXPECT_EQ(csv[1].rfind("127.0.0.1,1,,failed,\"not reachable", 0), 0u) << csv[1];

    // Retry acts on ticked rows only: an unticked failed row is left alone,
    // a ticked row that never ran is no retry.
    check(0, false);
    check(1, true);
    EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (0)");
    EXPECT_FALSE(window->retryButton->IsEnabled());
    // Ticked again: the failed row alone, with its own report.
    check(0, true);
    EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (1)");
    EXPECT_EQ(clickConfirmed(window->retryButton), "Upgrade and restart 1 device?");
    ASSERT_TRUE(runEnded(30000));
    EXPECT_EQ(table().rows()[1].state, DeviceRow::State::Idle);
    // The first report is kept; each run has a folder of its own.
    written = reports();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NE(fs::path(written[0]).parent_path(), fs::path(written[1]).parent_path());
    for (const std::string& report : written) {
        EXPECT_EQ(lines(testsupport::readFile(report)).size(), 2u) << report;
        EXPECT_TRUE(fs::exists(fs::path(report).parent_path() / upgrade::stepLogName("127.0.0.1", "1"))) << report;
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
    // The summary line stays beside it, covering both runs.
    EXPECT_EQ(window->summaryText->GetLabel(),
              "Since the window opened, 2 runs. Devices: 0 upgraded, 0 current, 1 failed, "
              "0 interrupted, 0 not started, 0 planned (dry run).");
    EXPECT_TRUE(window->summaryText->IsShownOnScreen());
    // The failed row's details: its result in full, and its step log.
    window->showDetail(0);
    const wxString detail = window->detailPane->GetValue();
    EXPECT_TRUE(detail.Contains("Result: " + DeviceTableModel::resultText(table().rows()[0])))
        << detail;
    EXPECT_TRUE(detail.Contains(wxString("Step log: ") + table().rows()[0].stepLog)) << detail;
    EXPECT_TRUE(fs::exists(table().rows()[0].stepLog)) << table().rows()[0].stepLog;
    EXPECT_TRUE(detail.Contains(wxString(fleet::stepLogTail(table().rows()[0].stepLog, 1 << 16))))
        << detail;
    csv = lines(testsupport::readFile(saved));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_EQ(csv[1].rfind("127.0.0.1,1,,failed,\"not reachable", 0), 0u) << csv[1];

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
    upgradeTicked();
    ASSERT_TRUE(runEnded(60000));
    const DeviceRow& shown = table().rows()[static_cast<std::size_t>(table().find(a))];
    EXPECT_EQ(DeviceTableModel::resultText(shown), "current");
    EXPECT_EQ(shown.step, "already current");
    wxVariant firmware;
    table().GetValueByRow(firmware, static_cast<unsigned>(table().find(a)),
                          DeviceTableModel::kFirmware);
    EXPECT_EQ(firmware.GetString(), "RX350 3.4.2");
    EXPECT_TRUE(status().StartsWith("0 upgraded, 1 current, 0 failed, 0 interrupted, 0 not started."))
        << status();
    EXPECT_TRUE(current.events("STORED").empty()) << "a current device was written to";
    EXPECT_FALSE(window->retryButton->IsEnabled()) << "nothing failed";

    // All three, the first checked one as the canary.
    table().setAllChecked(true);
    window->canarySpin->SetValue(1);
    upgradeTicked();
    EXPECT_FALSE(window->canarySpin->IsEnabled());
    EXPECT_FALSE(window->failureLimitSpin->IsEnabled());
    EXPECT_FALSE(window->forceBox->IsEnabled());
    ASSERT_TRUE(runEnded(60000));
    EXPECT_TRUE(DeviceTableModel::resultText(table().rows()[0]).StartsWith("failed: not reachable"));
    for (const upgrade::DeviceAddress& held : {a, b}) {
        const DeviceRow& row = table().rows()[static_cast<std::size_t>(table().find(held))];
        EXPECT_EQ(DeviceTableModel::resultText(row),
                  "failed: not started: canary 127.0.0.1:1 failed");
        EXPECT_EQ(row.step, "not started");
    }
    EXPECT_TRUE(other.events("CONNECT").empty()) << "a device held back was contacted";
    EXPECT_TRUE(status().StartsWith("0 upgraded, 0 current, 1 failed, 0 interrupted, 2 not started."))
        << status();
    EXPECT_TRUE(window->retryButton->IsEnabled());
}

TEST_F(FleetWindowTest, NothingTickedNothingFailedIsSaidNotRun) {
    ASSERT_EQ(window->addAddress("127.0.0.1:1"), 1);
    check(0, false);
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    EXPECT_FALSE(window->dryRunButton->IsEnabled());
    // Even when greyed out: no question, nothing runs.
    GTestModalHook noQuestion(__FILE__, __LINE__, __func__);
    click(window->upgradeButton);
    EXPECT_FALSE(window->upgrading());
    EXPECT_EQ(status(), "Tick the devices to upgrade first.");
    click(window->dryRunButton);
    EXPECT_FALSE(window->dryRunning());
    EXPECT_EQ(status(), "Tick the devices to look at first.");
    click(window->retryButton);
    EXPECT_FALSE(window->upgrading());
    EXPECT_EQ(status(), "No ticked device needs another run.");
    noQuestion.CheckUnmetExpectations();
}

TEST_F(FleetWindowTest, CloseBoxDuringARunAsksAndYesStopsTheRunBeforeTheWindowGoes) {
    // A slow flash keeps the device busy with its firmware for a while.
    testsupport::SimDevice device({"--flash-speed", "0.05"});
    ASSERT_TRUE(device.ready());
    ASSERT_EQ(window->addAddress("127.0.0.1:" + device.portText()), 1);
    upgradeTicked();
    ASSERT_TRUE(window->upgrading());
    // Until the device is writing its flash.
    ASSERT_TRUE(pumpUntil([&] { return table().rows()[0].pastInstallerStart; }, 60000))
        << "the device never started its installer";

    wxString message, caption;
    long style = 0;
    wxTEST_DIALOG(EXPECT_FALSE(window->Close()),
                  ExpectMessageBox(&message, &caption, wxID_NO, &style));
    EXPECT_EQ(message, "1 device is writing its firmware. Stopping now leaves it waiting for its "
                       "restart: do not switch it off, and run it again (Retry) to finish. Stop "
                       "the run and close the window?");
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

    // The device got no reset, and the report has the device, interrupted.
    for (const std::string& stored : device.events("STORED"))
        EXPECT_EQ(stored.find("/tmp/reset"), std::string::npos) << stored;
    const std::vector<std::string> written = reports();
    ASSERT_EQ(written.size(), 1u);
    const std::vector<std::string> csv = lines(testsupport::readFile(written[0]));
    ASSERT_EQ(csv.size(), 2u);
    EXPECT_NE(csv[1].find(",interrupted,stopped while the device writes its firmware"),
              std::string::npos)
        << csv[1];
}

// "Stop" does what a signal does to the command line: the running device
// is cancelled before it stores anything more, the rest never start and say
// so, the table stays and the window says the run stopped. The device that
// was writing its firmware is interrupted, not failed: it says not to
// switch it off, and Retry sends the restart it still needs.
TEST_F(FleetWindowTest, StopWhileWritingInterruptsTheDeviceAndRetryFinishesIt) {
    // A slow flash keeps a device busy with its firmware for a few seconds;
    // short outages keep the restarts short.
    const std::vector<std::string> options = {"--generation", "rx350", "--flash-speed", "4",
                                              "--restart-outage", "0.5", "--reboot-outage", "1"};
    testsupport::SimDevice one(options), two(options);
    ASSERT_TRUE(one.ready() && two.ready());
    ASSERT_EQ(window->addAddress("127.0.0.1:" + one.portText()), 1);
    ASSERT_EQ(window->addAddress("127.0.0.1:" + two.portText()), 1);
    // One at a time, in table order: the first row's device runs, the other waits.
    window->parallelSpin->SetValue(1);
    const bool oneFirst = table().rows()[0].address.port == one.portText();
    testsupport::SimDevice& running = oneFirst ? one : two;
    testsupport::SimDevice& waiting = oneFirst ? two : one;
    EXPECT_FALSE(window->stopButton->IsEnabled()) << "nothing to stop";

    upgradeTicked();
    ASSERT_TRUE(window->upgrading());
    EXPECT_TRUE(window->stopButton->IsEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !running.events("HOOK-START").empty(); }, 60000))
        << "the device never started its installer";
    // While it runs, the row shows what the device ran when it was verified,
    // never the version being sent.
    EXPECT_TRUE(pumpUntil(
        [&] { return DeviceTableModel::firmwareText(table().rows()[0]) == "RX350 factory"; }, 5000))
        << DeviceTableModel::firmwareText(table().rows()[0]);
    EXPECT_TRUE(DeviceTableModel::firmwareText(table().rows()[1]).empty()) << "not verified yet";
    const auto stopped = std::chrono::steady_clock::now();
    click(window->stopButton);
    EXPECT_TRUE(window->stopping());
    EXPECT_FALSE(window->stopButton->IsEnabled());
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    EXPECT_FALSE(window->dryRunButton->IsEnabled());
    EXPECT_EQ(status(), "Stopping the run...");
    const std::size_t stored = running.events("STORED").size();
    ASSERT_TRUE(runEnded(20000));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_LT(seconds, 10.0);
    std::printf("stopped %.2f s after the click\n", seconds);

    ASSERT_TRUE(window) << "the window stays";
    ASSERT_EQ(table().rows().size(), 2u);
    EXPECT_EQ(table().rows()[0].state, DeviceRow::State::Interrupted);
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]),
              "interrupted: stopped while the device writes its firmware: do not switch it off; "
              "run again to send its restart");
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
    EXPECT_EQ(status(), wxString("Run stopped: 0 upgraded, 0 current, 0 failed, 1 interrupted, "
                                 "1 not started. Interrupted devices must not be switched off: "
                                 "Retry finishes them. Report: " + written[0]));
    const std::vector<std::string> csv = lines(testsupport::readFile(written[0]));
    ASSERT_EQ(csv.size(), 3u);
    EXPECT_NE(csv[1].find(",interrupted,stopped while the device writes its firmware"),
              std::string::npos) << csv[1];
    EXPECT_NE(csv[2].find(",failed,not started: cancelled,"), std::string::npos) << csv[2];
    // Ready for the next run; Retry picks up both rows.
    EXPECT_TRUE(window->upgradeButton->IsEnabled());
    EXPECT_TRUE(window->dryRunButton->IsEnabled());
    EXPECT_FALSE(window->stopButton->IsEnabled());
    EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (2)");
    EXPECT_TRUE(window->retryButton->IsEnabled());

    // The stopped device finishes writing on its own and waits for its restart.
    const auto waitStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(pumpUntil([&] { return testsupport::fileExists(running.path("/tmp/KESTO_UPGRADE_done")); },
                          90000))
        << "the device never finished writing";
    std::printf("written %.1f s after the stop\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart).count());
    const auto retryStart = std::chrono::steady_clock::now();
    window->parallelSpin->SetValue(2);
    // Retry repeats the upgrade, so it asks as an upgrade does.
    EXPECT_EQ(clickConfirmed(window->retryButton), "Upgrade and restart 2 devices?");
    ASSERT_TRUE(window->upgrading());
    ASSERT_TRUE(runEnded(180000));
    std::printf("retry took %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - retryStart).count());
    for (const DeviceRow& row : table().rows()) {
        SCOPED_TRACE(row.address.text());
        EXPECT_EQ(row.state, DeviceRow::State::Succeeded) << DeviceTableModel::resultText(row);
        ASSERT_TRUE(row.report);
        // The version before the first run, not the one it wrote then.
        EXPECT_EQ(DeviceTableModel::firmwareText(row),
                  wxString::FromUTF8("RX350 factory \xe2\x86\x92 RX350 3.4.2"));
    }
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[0]),
              "upgraded: finished an upgrade written earlier");
    EXPECT_TRUE(table().rows()[0].report->finishedWritten);
    EXPECT_EQ(DeviceTableModel::resultText(table().rows()[1]), "upgraded");
    EXPECT_EQ(window->summaryText->GetLabel(),
              "Since the window opened, 2 runs. Devices: 2 upgraded, 0 current, 0 failed, "
              "0 interrupted, 0 not started, 0 planned (dry run).");
    EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (0)");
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

    click(window->dryRunButton);
    EXPECT_TRUE(window->dryRunning());
    EXPECT_TRUE(window->stopButton->IsEnabled());
    EXPECT_FALSE(window->upgradeButton->IsEnabled());
    EXPECT_FALSE(window->dryRunButton->IsEnabled());
    ASSERT_TRUE(runEnded(60000));

    struct Shown {
        int row;
        const char* result;
        const char* firmware;
        DeviceRow::State state;
    };
    const Shown expected[] = {
        {0, "failed: not reachable: ", "", DeviceRow::State::Failed},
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
        // A failure's detail goes on with what to do next.
        EXPECT_TRUE(e.state == DeviceRow::State::Failed ? result.GetString().StartsWith(e.result)
                                                        : result.GetString() == e.result)
            << result.GetString();
        EXPECT_EQ(firmware.GetString(), e.firmware);
        EXPECT_EQ(table().rows()[static_cast<std::size_t>(e.row)].state, e.state);
    }
    std::vector<std::string> runReports = reports();
    ASSERT_EQ(runReports.size(), 1u);
    EXPECT_EQ(status(), wxString("Dry run: 1 would be upgraded, 1 would finish a written upgrade, "
                                 "1 current, 1 failed, 0 not started. Report: " + runReports[0]));
    const std::vector<std::string> csv = lines(testsupport::readFile(runReports[0]));
    ASSERT_EQ(csv.size(), 5u);
    for (const char* result : {",would-upgrade,would upgrade from RX350 factory to RX350 3.4.2,",
                               ",current,current,", ",would-finish,would finish a written upgrade,",
                               ",failed,\"not reachable: "}) {
        EXPECT_EQ(std::count_if(csv.begin(), csv.end(),
                                [&](const std::string& l) { return l.find(result) != std::string::npos; }),
                  1)
            << result;
    }

    // "Upgrade current devices too" counts for a check as for a run.
    window->forceBox->SetValue(true);
    table().setAllChecked(false);
    table().setChecked(rowOf(current), true);
    click(window->dryRunButton);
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

// A dry run that hangs on a device that never answers is stopped like a
// run; Retry after a dry run is a dry run again, asking nothing.
TEST_F(FleetWindowTest, StopEndsADryRunAndRetryDryRunsAgain) {
    testsupport::SimDevice silent({"--fault", "never-answer"});
    ASSERT_TRUE(silent.ready());
    ASSERT_EQ(window->addAddress("127.0.0.1:" + silent.portText()), 1);
    GTestModalHook noQuestion(__FILE__, __LINE__, __func__);
    for (wxButton* button : {window->dryRunButton, window->retryButton}) {
        SCOPED_TRACE(button->GetLabel().ToStdString());
        const std::size_t faults = silent.events("FAULT").size();
        click(button);
        EXPECT_TRUE(window->dryRunning());
        ASSERT_TRUE(pumpUntil([&] { return silent.events("FAULT").size() > faults; }, 20000));
        click(window->stopButton);
        EXPECT_EQ(status(), "Stopping the dry run...");
        ASSERT_TRUE(runEnded(10000));
        EXPECT_TRUE(DeviceTableModel::resultText(table().rows()[0]).StartsWith("failed: cancelled"));
        EXPECT_TRUE(status().StartsWith("Dry run stopped: 0 would be upgraded, 0 would finish a "
                                        "written upgrade, 0 current, 1 failed, 0 not started. "
                                        "Report: "))
            << status();
        EXPECT_EQ(window->retryButton->GetLabel(), "&Retry (1)");
    }
    EXPECT_EQ(silent.writes(), std::vector<std::string>{});
    noQuestion.CheckUnmetExpectations();
}

}  // namespace
