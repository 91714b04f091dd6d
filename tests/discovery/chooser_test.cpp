// The device chooser and "Search Ip" under Xvfb, with devices answering in
// the lab. Runs inside the pc namespace of a lab (tests/discovery/in_lab.sh).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/listctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "app/main_dialog.h"
#include "discovery/chooser.h"
#include "discovery/search.h"
#include "tests/discovery/lab_support.h"
#include "tests/support/gui_support.h"

using labtest::deviceAddress;
using labtest::Responder;

namespace {

// A timer that runs a function.
class CallbackTimer : public wxTimer {
public:
    // The function is kept for the timer's whole life, so whatever it captures by reference must
    // outlive the timer.
    explicit CallbackTimer(std::function<void()> body) : body_(std::move(body)) {}
    // wxTimer calls this from the running event loop, so the body also runs inside the nested loop
    // of a modal dialog. That is how a test can act while the press of a button has not yet
    // returned.
    void Notify() override { body_(); }

private:
    std::function<void()> body_;
};

// Reads the cells as the control displays them. The column count comes from the list itself, so a
// missing or extra column changes the length of the result and fails a comparison.
std::vector<wxString> rowCells(wxListView* list, long row) {
    std::vector<wxString> cells;
    for (int column = 0; column < list->GetColumnCount(); ++column) {
        cells.push_back(list->GetItemText(row, column));
    }
    return cells;
}

// What one press of "Search Ip" showed.
struct Showing {
    // Stays false when the press ended without the poller ever finding the chooser modal.
    bool shown = false;        // the chooser was shown modally
    bool closedItself = false; // the action closed it (not the watchdog)
};

class Chooser : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside its lab the test fails rather than skips: a skip would
        // pass unnoticed, and no probe may leave in another namespace.
        if (!labtest::inLab()) GTEST_FAIL() << labtest::notInLabReason();
        // The devices answer at once; one second of quiet ends a search.
        discovery::setListeningLimits(discovery::ListeningLimits{1000, 5000});
        workDir = std::make_unique<testsupport::ScopedWorkDir>();
        dialog = new Quelvardo_zuriDialog(nullptr);
        dialog->Show();
        testsupport::pumpEvents(100);
        chooser = dialog->deviceChooser;
        oldAddress = dialog->addressField->GetValue();
    }

    // Also runs when SetUp stopped early, in which case dialog is still null.
    void TearDown() override {
        if (dialog != nullptr) dialog->Destroy();
        // Destroy() may put off the deletion of a top-level window until the event loop is idle,
        // so events are pumped before the work directory is released.
        testsupport::pumpEvents(50);
        workDir.reset();
        discovery::setListeningLimits(discovery::ListeningLimits{});
    }

    // Presses "Search Ip"; once the chooser is shown modally, runs `act` on
    // it from inside its modal loop. A watchdog ends a showing that the
    // action did not end within a few seconds.
    Showing searchAndAct(const std::function<void()>& act) {
        Showing showing;
        // The IsModal() check matters because EndModal() is an error on a dialog that is not
        // modal.
        CallbackTimer watchdog([&] {
            if (chooser->IsModal()) chooser->EndModal(wxID_CANCEL);
        });
        // Ticks repeatedly, but acts once: shown is set before act() runs, so a later tick, even
        // one that arrives while act() handles events, returns at the first line. The watchdog
        // starts before act() too, so its five seconds include the time the action takes.
        CallbackTimer poller([&] {
            if (showing.shown || !chooser->IsModal()) return;
            showing.shown = true;
            watchdog.StartOnce(5000);
            act();
        });
        // Has to start before the click, which does not come back while the chooser is modal.
        poller.Start(50);
        testsupport::click(dialog->searchIpButton);
        // Must be read before the timers are stopped. The watchdog is one-shot: if the action
        // closes the chooser after 200 ms it is still running and this is true; if it had to fire
        // at 5000 ms it no longer runs and this is false.
        showing.closedItself = showing.shown && watchdog.IsRunning();
        poller.Stop();
        watchdog.Stop();
        return showing;
    }

    // Screen position of the middle of a row's "Ip" cell.
    wxPoint rowPoint(long row) const {
        // GetItemRect gives client coordinates, while the mouse simulator needs screen ones. The
        // first two columns are 100 pixels wide each, so "Ip" spans 100 to 200 and its middle is
        // at 150.
        wxRect rect;
        chooser->deviceList->GetItemRect(row, rect);
        return chooser->deviceList->ClientToScreen(
            wxPoint(rect.x + 150, rect.y + rect.height / 2));
    }

    // Created before the dialog and released after it.
    std::unique_ptr<testsupport::ScopedWorkDir> workDir;
    Quelvardo_zuriDialog* dialog = nullptr;  // destroyed through Destroy()
    // Borrowed from the dialog, which is its parent; not to be deleted here.
    kesto_ip_list* chooser = nullptr;
    wxString oldAddress;
};

// Three devices answering the hello search in a fixed order; the third says "err".
class ThreeDevices : public Chooser {
protected:
    void SetUp() override {
        Chooser::SetUp();
        // A fatal failure in the base SetUp returns from that function alone. Without this check
        // the responders would be started even outside the lab.
        if (HasFatalFailure()) return;
        // The delays of 0, 0.15 and 0.3 seconds fix the order of the rows, and the gaps stay well
        // below the one second of quiet that ends the search.
        first = std::make_unique<Responder>(std::vector<int>{1},
            std::vector<std::string>{"--hello", "2.04|RX350|Hall panel|6.15|1"});
        second = std::make_unique<Responder>(std::vector<int>{2},
            std::vector<std::string>{"--delay", "0.15", "--hello", "1.10|RX210|Gate|5.02|0"});
        third = std::make_unique<Responder>(std::vector<int>{3},
            std::vector<std::string>{"--delay", "0.3", "--hello", "err"});
        ASSERT_TRUE(first->ready() && second->ready() && third->ready());
    }
    std::unique_ptr<Responder> first, second, third;
};

TEST_F(Chooser, IsBuiltHiddenWithItsNamedControls) {
    EXPECT_FALSE(chooser->IsShown());
    EXPECT_EQ(chooser->GetParent(), dialog);
    EXPECT_EQ(chooser->GetName(), "wxID_ANY");
    EXPECT_EQ(chooser->GetClientSize(), wxSize(590, 360));
    EXPECT_FALSE(chooser->HasFlag(wxRESIZE_BORDER) || chooser->HasFlag(wxMINIMIZE_BOX) ||
                 chooser->HasFlag(wxMAXIMIZE_BOX));
    EXPECT_EQ(chooser->searchKinds, 1);
    EXPECT_TRUE(chooser->chosenAddress.empty());
    EXPECT_EQ(chooser->FindWindow("ID_STATICTEXT1"), chooser->promptText);
    EXPECT_EQ(chooser->FindWindow("ID_LISTVIEW1"), chooser->deviceList);
    EXPECT_EQ(chooser->FindWindow("ID_BUTTON1"), chooser->okButton);
    EXPECT_EQ(chooser->promptText->GetLabel(), "\nChoose an IP Address on the list:");
    EXPECT_EQ(chooser->okButton->GetLabel(), "OK");
    EXPECT_EQ(chooser->okButton->GetSize().x, 200);
    EXPECT_NE(chooser->GetDefaultItem(), chooser->okButton);
    EXPECT_TRUE(chooser->deviceList->InReportView());
    EXPECT_TRUE(chooser->deviceList->HasFlag(wxLC_SINGLE_SEL));
}

TEST_F(ThreeDevices, ListsRowsUnderFiveColumnsAndOkWithoutSelectionKeepsTheAddress) {
    std::vector<std::vector<wxString>> rows;
    std::vector<std::pair<wxString, int>> columns;
    const Showing showing = searchAndAct([&] {
        wxListView* list = chooser->deviceList;
        for (int c = 0; c < list->GetColumnCount(); ++c) {
            wxListItem column;
            // GetColumn fills in just the fields named in the mask, so both text and width have to
            // be asked for.
            column.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
            list->GetColumn(c, column);
            columns.emplace_back(column.GetText(), column.GetWidth());
        }
        for (long r = 0; r < list->GetItemCount(); ++r) rows.push_back(rowCells(list, r));
        EXPECT_EQ(list->GetFirstSelected(), -1);
        testsupport::click(chooser->okButton);
    });
    ASSERT_TRUE(showing.shown);
    EXPECT_TRUE(showing.closedItself);
    EXPECT_EQ(columns, (std::vector<std::pair<wxString, int>>{
                           {"Quelvard Version", 100}, {"Ip", 100}, {"Description", 200},
                           {"Model", 70}, {"Panel Version", 80}}));
    // The first reply, "2.04|RX350|Hall panel|6.15|1", shows how fields map to columns: the fourth
    // becomes "Kest/G 6.15", the third the description, the second the model and the first the
    // panel version. The last field is not displayed. An "err" reply still gets a row, with its
    // address alone.
    EXPECT_EQ(rows, (std::vector<std::vector<wxString>>{
                        {"Kest/G 6.15", deviceAddress(1), "Hall panel", "RX350", "2.04"},
                        {"Kest/G 5.02", deviceAddress(2), "Gate", "RX210", "1.10"},
                        {"", deviceAddress(3), "", "", ""}}));
    EXPECT_TRUE(chooser->chosenAddress.empty());
    EXPECT_EQ(dialog->addressField->GetValue(), oldAddress);
    EXPECT_FALSE(chooser->IsShown());
}

TEST_F(ThreeDevices, SecondRowAndOkPutsItsAddressIntoTheField) {
    const Showing showing = searchAndAct([&] {
        // Rows count from 0, so this is device 2, the second to answer.
        chooser->deviceList->Select(1);
        testsupport::click(chooser->okButton);
    });
    ASSERT_TRUE(showing.shown);
    EXPECT_TRUE(showing.closedItself);
    EXPECT_EQ(chooser->chosenAddress, deviceAddress(2));
    EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(2));
}

TEST_F(ThreeDevices, RowOfAnErrDeviceGivesItsAddress) {
    const Showing showing = searchAndAct([&] {
        chooser->deviceList->Select(2);
        testsupport::click(chooser->okButton);
    });
    // closedItself is true only if the chooser was also shown, so one assertion covers both.
    ASSERT_TRUE(showing.closedItself);
    EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(3));
}

TEST_F(ThreeDevices, DoubleClickOnARowChoosesIt) {
    wxUIActionSimulator sim;
    const Showing showing = searchAndAct([&] {
        // Simulated input goes to whatever is on screen at that point, so the chooser is brought
        // to the front first.
        chooser->Raise();
        sim.MouseMove(rowPoint(1));
        sim.MouseDblClick();
    });
    ASSERT_TRUE(showing.shown);
    EXPECT_TRUE(showing.closedItself);
    EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(2));
}

TEST_F(ThreeDevices, EnterOrSpaceOnTheSelectedRowChoosesIt) {
    for (const int key : {WXK_RETURN, WXK_SPACE}) {
        SCOPED_TRACE(key == WXK_RETURN ? "Enter" : "Space");
        // The Enter pass leaves device 2's address in the field. Without this reset the Space pass
        // would succeed even if the key did nothing.
        dialog->addressField->SetValue(oldAddress);
        wxUIActionSimulator sim;
        const Showing showing = searchAndAct([&] {
            chooser->Raise();
            // A click puts the keyboard focus on the list and selects row 0;
            // the arrow key moves the selection to row 1.
            sim.MouseMove(rowPoint(0));
            sim.MouseClick();
            sim.Char(WXK_DOWN);
            sim.Char(key);
        });
        ASSERT_TRUE(showing.shown);
        EXPECT_TRUE(showing.closedItself);
        EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(2));
    }
}

TEST_F(ThreeDevices, ClosingWithTheCloseBoxKeepsTheAddress) {
    const Showing showing = searchAndAct([&] {
        // A row is selected on purpose: it shows that a selection alone, without a confirming
        // action, is not a pick.
        chooser->deviceList->Select(1);
        chooser->Close();  // what the title bar's close box sends
    });
    ASSERT_TRUE(showing.shown);
    EXPECT_TRUE(showing.closedItself);
    EXPECT_TRUE(chooser->chosenAddress.empty());
    EXPECT_EQ(dialog->addressField->GetValue(), oldAddress);
}

TEST_F(ThreeDevices, SecondSearchShowsOnlyItsOwnDevices) {
    const Showing firstShowing = searchAndAct([&] {
        chooser->deviceList->Select(0);
        testsupport::click(chooser->okButton);
    });
    ASSERT_TRUE(firstShowing.closedItself);
    EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(1));

    // The first three responders are destroyed before the second search, so device 4 is the one
    // expected to answer.
    first.reset();
    second.reset();
    third.reset();
    Responder fourth({4}, {"--hello", "3.00|RX350|Roof|6.20|2"});
    ASSERT_TRUE(fourth.ready());

    int columns = 0;
    std::vector<std::vector<wxString>> rows;
    const Showing secondShowing = searchAndAct([&] {
        columns = chooser->deviceList->GetColumnCount();
        for (long r = 0; r < chooser->deviceList->GetItemCount(); ++r) {
            rows.push_back(rowCells(chooser->deviceList, r));
        }
        chooser->Close();
    });
    ASSERT_TRUE(secondShowing.closedItself);
    // Would be 10 if the columns were added again at the second showing; likewise, rows kept from
    // the first search would make the list below longer than one.
    EXPECT_EQ(columns, 5);
    EXPECT_EQ(rows, (std::vector<std::vector<wxString>>{
                        {"Kest/G 6.20", deviceAddress(4), "Roof", "RX350", "3.00"}}));
    // The previous pick was cleared by the new search; the field keeps it.
    EXPECT_TRUE(chooser->chosenAddress.empty());
    EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(1));
}

TEST_F(Chooser, BothSearchKindsListHelloRowsBeforeFindRows) {
    // Device 3 answers both searches, a little later than the others.
    Responder helloOnly({1}, {"--kinds", "hello", "--hello", "2.04|RX350|Hall|6.15|1"});
    Responder findOnly({2}, {"--kinds", "find", "--find", "find:7"});
    Responder both({3}, {"--delay", "0.2", "--hello", "1.00|RX210|Both|5.00|0", "--find", "find:384"});
    ASSERT_TRUE(helloOnly.ready() && findOnly.ready() && both.ready());

    // The chooser is built with 1, which lists hello replies; 3 makes a single press run both
    // searches.
    chooser->searchKinds = 3;
    std::vector<std::vector<wxString>> rows;
    const Showing showing = searchAndAct([&] {
        for (long r = 0; r < chooser->deviceList->GetItemCount(); ++r) {
            rows.push_back(rowCells(chooser->deviceList, r));
        }
        // Rows 0 and 1 are the hello records, so row 3 is the second find record, device 3. This
        // checks that a pick beyond the hello rows reaches the right find record.
        chooser->deviceList->Select(3);
        testsupport::click(chooser->okButton);
    });
    ASSERT_TRUE(showing.closedItself);
    // Device 2 answers before device 3, yet its row comes after device 3's hello row: the kinds
    // are listed one after the other, and reply order counts within a kind. Device 3 appears twice
    // because records of different kinds are not merged.
    EXPECT_EQ(rows, (std::vector<std::vector<wxString>>{
                        {"Kest/G 6.15", deviceAddress(1), "Hall", "RX350", "2.04"},
                        {"Kest/G 5.00", deviceAddress(3), "Both", "RX210", "1.00"},
                        {"Kest/S", deviceAddress(2), "", "", ""},
                        {"Kest/S", deviceAddress(3), "", "", ""}}));
    EXPECT_EQ(dialog->addressField->GetValue(), deviceAddress(3));
    EXPECT_EQ(discovery::countRecords(chooser->helloRecords), 2u);
    // The second find record is device 3's; extra holds what followed "find:" in its reply, which
    // the list does not display.
    EXPECT_EQ(chooser->findRecords->next->extra, "384");
}

}  // namespace
