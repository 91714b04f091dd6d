// The main dialog as built: controls, layout, first-shown state, the
// settings file, the local files and the simple handlers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/sizer.h>

#include "app/main_dialog.h"
#include "settings/settings.h"
#include "discovery/chooser.h"
#include "payload/embedded.h"
#include "tests/support/gui_support.h"

namespace {

using testsupport::ScopedWorkDir;

// Most tests here build a fresh dialog with makeDialog() after a ScopedWorkDir has made a new
// folder the working directory. The order matters: the constructor reads morvik_update.fc and
// creates its working files there, so whatever a test plants has to be in place first. The folder
// is declared before the dialog and therefore outlives it. Tests then read the dialog's public
// members or drive its buttons with testsupport::click, and look at the folder for what was
// created, replaced or left alone.
std::unique_ptr<Quelvardo_zuriDialog> makeDialog() {
    // With a null parent no other window deletes the dialog, so the unique_ptr is its single owner
    // and the dialog goes at the end of the test's scope.
    return std::make_unique<Quelvardo_zuriDialog>(nullptr, wxID_ANY);
}

// Converts to wxString so that it compares directly with control values. The library reads the
// environment on each call, so the result follows the variable as it is at that moment, not as it
// was when the dialog was built.
wxString factoryAddress() { return wxString(quelvard::factoryAddress()); }

// ---------------------------------------------------------------------------
// Controls: creation (= tab) order, identifiers, window names, labels.

TEST(MainDialog, ControlsInCreationOrderWithIdentifiersNamesAndLabels) {
    ScopedWorkDir dir;
    auto dialog = makeDialog();
    auto& d = *dialog;

    struct Row {
        wxWindow* window;
        long id;
        const char* name;
        const char* label;  // nullptr: not a labelled control
    };
    // The position of a row is part of what is tested: gauge2 comes before gauge1, and ID_BUTTON7
    // before ID_BUTTON6. The name "wxID_ANY" is expected as literal text for the windows without
    // an identifier of their own.
    const std::vector<Row> expected = {
        {d.addressCaption, wxID_ANY, "wxID_ANY", "IP:"},
        {d.addressField, Quelvardo_zuriDialog::ID_TEXTCTRL1, "ID_TEXTCTRL1", nullptr},
        {d.setDefaultIpButton, Quelvardo_zuriDialog::ID_BUTTON1, "ID_BUTTON1", "Set Default Ip"},
        {d.searchIpButton, Quelvardo_zuriDialog::ID_BUTTON2, "ID_BUTTON2", "Search Ip"},
        {d.passwordCaption, wxID_ANY, "wxID_ANY", "Password:"},
        {d.passwordField, Quelvardo_zuriDialog::ID_TEXTCTRL2, "ID_TEXTCTRL2", nullptr},
        {d.setDefaultPasswdButton, Quelvardo_zuriDialog::ID_BUTTON3, "ID_BUTTON3",
         "Set Default Passwd"},
        {d.advancedButton, Quelvardo_zuriDialog::ID_BUTTON4, "ID_BUTTON4", "Advanced"},
        {d.portCaption, Quelvardo_zuriDialog::ID_STATICTEXT4, "ID_STATICTEXT4", "Port:"},
        {d.portField, Quelvardo_zuriDialog::ID_TEXTCTRL3, "ID_TEXTCTRL3", nullptr},
        {d.setDefaultPortButton, Quelvardo_zuriDialog::ID_BUTTON5, "ID_BUTTON5",
         "Set default Port"},
        {d.verifyButton, Quelvardo_zuriDialog::ID_BUTTON7, "ID_BUTTON7", "Verify connection"},
        {d.gauge2, Quelvardo_zuriDialog::ID_GAUGE2, "ID_GAUGE2", nullptr},
        {d.gauge1, Quelvardo_zuriDialog::ID_GAUGE1, "ID_GAUGE1", nullptr},
        {d.statusLabel, Quelvardo_zuriDialog::ID_STATICTEXT1, "ID_STATICTEXT1", ""},
        {d.sendFirmwareButton, Quelvardo_zuriDialog::ID_BUTTON6, "ID_BUTTON6", "Send firmware"},
    };

    // The children that are controls (the hidden chooser is a child too).
    std::vector<wxWindow*> controls;
    for (wxWindow* child : d.GetChildren())
        if (!child->IsTopLevel()) controls.push_back(child);
    // This has to stop the test: the loop below indexes controls by the length of expected, so a
    // missing control would be read past the end.
    ASSERT_EQ(controls.size(), expected.size());

    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name + std::string(" #") + std::to_string(i + 1));
        EXPECT_EQ(controls[i], expected[i].window) << "creation order";
        // A window made with wxID_ANY gets its number from the toolkit at run time, so there is no
        // fixed value to compare it with.
        if (expected[i].id != wxID_ANY) {
            EXPECT_EQ(expected[i].window->GetId(), expected[i].id);
        }
        EXPECT_EQ(expected[i].window->GetName(), expected[i].name);
        // An empty label is still compared, as for statusLabel; a row skips this check with
        // nullptr.
        if (expected[i].label != nullptr) {
            EXPECT_EQ(expected[i].window->GetLabel(), expected[i].label);
        }
    }

    // Identifiers are distinct and came from the toolkit's generator.
    const std::vector<long> ids = {
        Quelvardo_zuriDialog::ID_TEXTCTRL1, Quelvardo_zuriDialog::ID_BUTTON1,
        Quelvardo_zuriDialog::ID_BUTTON2,   Quelvardo_zuriDialog::ID_TEXTCTRL2,
        Quelvardo_zuriDialog::ID_BUTTON3,   Quelvardo_zuriDialog::ID_BUTTON4,
        Quelvardo_zuriDialog::ID_STATICTEXT4, Quelvardo_zuriDialog::ID_TEXTCTRL3,
        Quelvardo_zuriDialog::ID_BUTTON5,   Quelvardo_zuriDialog::ID_BUTTON7,
        Quelvardo_zuriDialog::ID_GAUGE2,    Quelvardo_zuriDialog::ID_GAUGE1,
        Quelvardo_zuriDialog::ID_STATICTEXT1, Quelvardo_zuriDialog::ID_BUTTON6};
    // Starts at 1 because each identifier is compared with the one before it. A rise of exactly
    // one at every step also proves that the 14 values are distinct, and ties their order to the
    // creation order above.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;

    // Dialog window.
    EXPECT_EQ(d.GetTitle(), "Quelvard 6.15");
    EXPECT_EQ(d.GetName(), "wxID_ANY");
    EXPECT_TRUE(d.HasFlag(wxCAPTION) && d.HasFlag(wxSYSTEM_MENU) && d.HasFlag(wxCLOSE_BOX));
    // The || inside EXPECT_FALSE means that a single one of these three styles is enough to fail.
    EXPECT_FALSE(d.HasFlag(wxRESIZE_BORDER) || d.HasFlag(wxMINIMIZE_BOX) ||
                 d.HasFlag(wxMAXIMIZE_BOX));
    EXPECT_TRUE(d.passwordField->HasFlag(wxTE_PASSWORD));
    EXPECT_EQ(d.gauge1->GetRange(), 100);
    EXPECT_EQ(d.gauge2->GetRange(), 100);
    EXPECT_EQ(d.addressCaption->GetMinSize(), wxSize(20, 13));
    EXPECT_EQ(d.portCaption->GetMinSize(), wxSize(44, 13));
    EXPECT_EQ(d.portField->GetMinSize(), wxSize(52, 21));
    EXPECT_EQ(d.setDefaultPortButton->GetMinSize(), wxSize(90, 23));
}

TEST(MainDialog, LayoutIsEightEqualItemsWithTheRowSizers) {
    ScopedWorkDir dir;
    auto dialog = makeDialog();
    auto& d = *dialog;

    wxSizer* column = d.GetSizer();
    ASSERT_NE(column, nullptr);
    auto* box = dynamic_cast<wxBoxSizer*>(column);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetOrientation(), wxVERTICAL);
    // Eight is three row sizers plus five single windows. The loop below relies on it when it
    // indexes rows and singles.
    ASSERT_EQ(column->GetItemCount(), 8u);

    const std::vector<std::vector<wxWindow*>> rows = {
        {d.addressCaption, d.addressField, d.setDefaultIpButton, d.searchIpButton},
        {d.passwordCaption, d.passwordField, d.setDefaultPasswdButton},
        {d.advancedButton, d.portCaption, d.portField, d.setDefaultPortButton}};
    const std::vector<wxWindow*> singles = {d.verifyButton, d.gauge2, d.gauge1, d.statusLabel,
                                            d.sendFirmwareButton};

    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE("column item " + std::to_string(i + 1));
        wxSizerItem* item = column->GetItem(i);
        EXPECT_EQ(item->GetProportion(), 1);
        // The mask leaves other flags free, while the comparison demands every bit of wxALL and
        // wxEXPAND, which a plain test for non-zero would not.
        EXPECT_EQ(item->GetFlag() & (wxALL | wxEXPAND), wxALL | wxEXPAND);
        EXPECT_EQ(item->GetBorder(), 5);
        // Items 0 to 2 are nested row sizers and the rest are plain windows, hence the shift by
        // three: i = 3 is singles[0], the verify button, and i = 7 is singles[4], the send button.
        if (i < 3) {
            auto* row = dynamic_cast<wxBoxSizer*>(item->GetSizer());
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->GetOrientation(), wxHORIZONTAL);
            // Stops here on a wrong count, since the inner loop takes its length from rows[i] and
            // dereferences each item.
            ASSERT_EQ(row->GetItemCount(), rows[i].size());
            for (size_t j = 0; j < rows[i].size(); ++j) {
                wxSizerItem* inner = row->GetItem(j);
                EXPECT_EQ(inner->GetWindow(), rows[i][j]);
                EXPECT_EQ(inner->GetProportion(), 1);
                EXPECT_EQ(inner->GetFlag() & (wxALL | wxALIGN_CENTER), wxALL | wxALIGN_CENTER);
                EXPECT_EQ(inner->GetBorder(), 5);
            }
        } else {
            EXPECT_EQ(item->GetWindow(), singles[i - 3]);
        }
    }

    // Fitted: the minimum size is the fitted size, and the hidden password
    // row takes no room.
    EXPECT_EQ(d.GetMinSize(), d.GetSize());
    d.Show();
    // Lets the size and layout events caused by Show() be handled before sizes are read.
    testsupport::pumpEvents(100);
    EXPECT_EQ(d.GetSize(), d.GetMinSize());
    // The size_t{} spelling selects the index overload of GetItem(). A bare 0, as for the first
    // row below, could equally convert to a null window or sizer pointer.
    EXPECT_FALSE(column->GetItem(size_t{1})->IsShown()) << "the password row takes no room";
    // The seven visible items share the height equally.
    const int rowHeight = column->GetItem(size_t{0})->GetSize().y;
    // Item 0 is the reference and item 1 the hidden password row, so the comparison starts at 2.
    // One pixel of tolerance covers a height that does not divide evenly by seven.
    for (size_t i = 2; i < 8; ++i)
        EXPECT_NEAR(column->GetItem(i)->GetSize().y, rowHeight, 1) << "item " << i + 1;
    d.Hide();
}

// ---------------------------------------------------------------------------
// First-shown state, with no settings file.

TEST(MainDialog, FirstShownStateOfEveryControl) {
    ScopedWorkDir dir;
    auto dialog = makeDialog();
    auto& d = *dialog;

    struct State {
        const char* what;
        wxWindow* window;
        bool shown;
        bool enabled;
        // A function rather than a value, so that text fields, labels and gauges can share one
        // column and are read when the row is checked.
        std::function<wxString()> content;
    };
    // The returned lambda captures the pointer itself, which stays valid because the dialog
    // outlives the table.
    auto value = [](wxTextCtrl* field) { return [field] { return field->GetValue(); }; };
    auto label = [](wxWindow* window) { return [window] { return window->GetLabel(); }; };
    // Folds value and range into one text, so an untouched gauge reads "0/100".
    auto gauge = [](wxGauge* g) { return [g] { return wxString::Format("%d/%d", g->GetValue(), g->GetRange()); }; };

    const std::vector<State> table = {
        {"addressCaption", d.addressCaption, true, true, label(d.addressCaption)},
        {"addressField", d.addressField, true, true, value(d.addressField)},
        {"setDefaultIpButton", d.setDefaultIpButton, true, true, label(d.setDefaultIpButton)},
        {"searchIpButton", d.searchIpButton, true, true, label(d.searchIpButton)},
        {"passwordCaption", d.passwordCaption, false, true, label(d.passwordCaption)},
        {"passwordField", d.passwordField, false, true, value(d.passwordField)},
        {"setDefaultPasswdButton", d.setDefaultPasswdButton, false, true,
         label(d.setDefaultPasswdButton)},
        {"advancedButton", d.advancedButton, true, true, label(d.advancedButton)},
        {"portCaption", d.portCaption, true, false, label(d.portCaption)},
        {"portField", d.portField, true, false, value(d.portField)},
        {"setDefaultPortButton", d.setDefaultPortButton, true, false,
         label(d.setDefaultPortButton)},
        {"verifyButton", d.verifyButton, true, true, label(d.verifyButton)},
        {"gauge2", d.gauge2, true, true, gauge(d.gauge2)},
        {"gauge1", d.gauge1, true, true, gauge(d.gauge1)},
        {"statusLabel", d.statusLabel, true, true, label(d.statusLabel)},
        {"sendFirmwareButton", d.sendFirmwareButton, true, false, label(d.sendFirmwareButton)},
    };
    // Matched with the table by index alone: an entry added to or moved in one list must be added
    // or moved in the other.
    const std::vector<wxString> contents = {
        "IP:", factoryAddress(), "Set Default Ip", "Search Ip", "Password:",
        wxString(quelvard::factoryPassword()), "Set Default Passwd", "Advanced", "Port:", "21",
        "Set default Port", "Verify connection", "0/100", "0/100", "", "Send firmware"};

    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].what);
        // IsShown() reports the control's own flag, so the row can be checked although the dialog
        // has not been shown.
        EXPECT_EQ(table[i].window->IsShown(), table[i].shown);
        // IsThisEnabled() leaves the parents out of account; IsEnabled() would mix in the state of
        // the dialog.
        EXPECT_EQ(table[i].window->IsThisEnabled(), table[i].enabled);
        EXPECT_EQ(table[i].content(), contents[i]);
    }
    EXPECT_FALSE(d.verifyButton->UseBgCol()) << "verify button keeps the default colour";
    EXPECT_FALSE(d.selectedPackage);
    EXPECT_EQ(d.packageStagingPath, wxString(dir.path() + "/KESTO_UPGRADE.pkg"));
    // Must stop the test, because the lines below dereference the chooser.
    ASSERT_NE(d.deviceChooser, nullptr);
    EXPECT_FALSE(d.deviceChooser->IsShown());
    EXPECT_EQ(d.deviceChooser->GetParent(), &d);
    EXPECT_EQ(d.deviceChooser->searchKinds, 1);
}

// ---------------------------------------------------------------------------
// The last-device settings file.

struct SettingsCase {
    // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
    // or underscores.
    const char* name;
    const char* fileContent;  // nullptr: no file
    const char* address;      // nullptr: the factory address
    // Compared as text: anything but "21" is expected to open the port row.
    const char* port;
};

class SettingsFileTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsFileTest, FieldsAndPortRow) {
    const SettingsCase& c = GetParam();
    ScopedWorkDir dir;
    const std::string path = dir.file("morvik_update.fc");
    // Written before the dialog is made, since the constructor is what reads it.
    if (c.fileContent != nullptr) testsupport::writeFile(path, c.fileContent);

    auto dialog = makeDialog();
    auto& d = *dialog;
    EXPECT_EQ(d.addressField->GetValue(), c.address ? wxString(c.address) : factoryAddress());
    EXPECT_EQ(d.portField->GetValue(), c.port);
    // A text comparison on purpose: "021" is the same number as "21" but counts as another port,
    // so the row is expected to be enabled.
    const bool portRowOpen = std::string(c.port) != "21";
    EXPECT_EQ(d.portField->IsThisEnabled(), portRowOpen);
    EXPECT_EQ(d.setDefaultPortButton->IsThisEnabled(), portRowOpen);
    EXPECT_FALSE(d.portCaption->IsThisEnabled()) << "\"Port:\" waits for Advanced";

    // The dialog is destroyed first, so that a write made on closing would also show in the checks
    // below.
    dialog.reset();
    if (c.fileContent != nullptr) {
        EXPECT_EQ(testsupport::readFile(path), c.fileContent) << "the file is never written";
    } else {
        EXPECT_FALSE(testsupport::fileExists(path)) << "no settings file is created";
    }
}

// Entries count when they stand inside [update_kesto]: those before any group or under [other] are
// ignored. A line such as "[broken" does not end the group, so port 2200 after it is still read.
// Empty entries give the defaults, as missing ones do.
INSTANTIATE_TEST_SUITE_P(
    MainDialog, SettingsFileTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, nullptr, "21"},
        SettingsCase{"OtherPort",
                     "[update_kesto]\nip_upgraded=127.0.0.9\nport_upgraded=2121\n",
                     "127.0.0.9", "2121"},
        SettingsCase{"LeadingZeroIsAnotherPort", "[update_kesto]\nport_upgraded=021\n", nullptr,
                     "021"},
        SettingsCase{"EntriesPresentButEmpty", "[update_kesto]\nip_upgraded=\nport_upgraded=\n",
                     nullptr, "21"},
        SettingsCase{"EntriesOutsideTheGroup",
                     "ip_upgraded=127.0.0.5\nport_upgraded=2121\n[other]\nip_upgraded=127.0.0.6\n"
                     "port_upgraded=2222\n",
                     nullptr, "21"},
        SettingsCase{"DamagedFileKeepsReadableEntries",
                     "[update_kesto]\nthis line is no entry\n=orphan\nip_upgraded=127.0.0.7\n"
                     "[broken\nport_upgraded=2200\n",
                     "127.0.0.7", "2200"},
        SettingsCase{"Utf8WithBom", "\xEF\xBB\xBF[update_kesto]\nip_upgraded=127.0.0.8\n",
                     "127.0.0.8", "21"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MainDialog, SettingsPathThatIsAFolderIsIgnored) {
    ScopedWorkDir dir;
    // A folder under the settings file's name exists but cannot be read as a file, which is a
    // different case from a missing file.
    ASSERT_EQ(mkdir(dir.file("morvik_update.fc").c_str(), 0755), 0);
    auto dialog = makeDialog();
    EXPECT_EQ(dialog->addressField->GetValue(), factoryAddress());
    EXPECT_EQ(dialog->portField->GetValue(), "21");
}

TEST(MainDialog, FactoryAddressAndPasswordComeFromTheSiteEnvironment) {
    ScopedWorkDir dir;
    setenv("QUELVARD_FACTORY_ADDRESS", "127.0.0.77", 1);
    setenv("QUELVARD_FACTORY_PASSWORD", "site-secret", 1);
    std::string output;
    std::unique_ptr<Quelvardo_zuriDialog> dialog;
    output = testsupport::captureStdout([&] {
        output += testsupport::captureStderr([&] { dialog = makeDialog(); });
    });
    // Removed before the checks, so that later tests see the configured values. The dialog has
    // already copied what it needs into its fields, which is why literals are compared below and
    // not factoryAddress().
    unsetenv("QUELVARD_FACTORY_ADDRESS");
    unsetenv("QUELVARD_FACTORY_PASSWORD");
    EXPECT_EQ(dialog->addressField->GetValue(), "127.0.0.77");
    EXPECT_EQ(dialog->passwordField->GetValue(), "site-secret");
    EXPECT_EQ(output.find("site-secret"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Local files.

TEST(MainDialog, LocalFilesAreCreatedOrTruncatedAndTheScriptReplaced) {
    ScopedWorkDir dir;
    testsupport::writeFile(dir.file("KESTO_UPGRADE_go"), "left over");
    testsupport::writeFile(dir.file("reset"), "left over too");
    // The old content is long, so that a replacement that wrote over it without truncating would
    // be likely to leave a tail and break the exact comparison below.
    testsupport::writeFile(dir.file("fwupgrade2"), std::string(100000, 'x'));

    auto dialog = makeDialog();
    EXPECT_EQ(testsupport::readFile(dir.file("KESTO_UPGRADE_go")), "");
    EXPECT_EQ(testsupport::readFile(dir.file("reset")), "");
    const payload::EmbeddedItem script = payload::upgraderScript();
    // Built from pointer and size, so the comparison covers the whole item even if it holds a zero
    // byte.
    EXPECT_EQ(testsupport::readFile(dir.file("fwupgrade2")),
              std::string(reinterpret_cast<const char*>(script.data), script.size));
    EXPECT_FALSE(testsupport::fileExists(dir.file("KESTO_UPGRADE.pkg")));
}

TEST(MainDialog, NewLocalFilesAreEmptyAndCreatedWithMode0666LessUmask) {
    ScopedWorkDir dir;
    // The umask belongs to the whole process. It is cleared so that the mode the program asked for
    // is visible: under 022 a request for 0666 would show as 0644. It is put back before an
    // assertion can leave the test.
    const mode_t old = umask(0);
    auto dialog = makeDialog();
    umask(old);
    for (const char* name : {"KESTO_UPGRADE_go", "reset"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(name).c_str(), &st), 0) << name;
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0666u) << name;
        EXPECT_EQ(st.st_size, 0) << name;
    }
}

// A link planted under a working file's name (a shared or home folder) must
// not make the tool truncate what it points to; staging must not follow it
// either.
TEST(MainDialog, WorkingFilesNeverFollowASymbolicLink) {
    ScopedWorkDir dir;
    ScopedWorkDir elsewhere;
    const char* const names[] = {"KESTO_UPGRADE_go", "reset", "fwupgrade2"};
    for (const char* name : names) {
        const std::string target = elsewhere.file(std::string("precious-") + name);
        testsupport::writeFile(target, "keep me");
        // The links exist before the dialog does, and their targets have content, so a truncation
        // through a link would show as an empty target.
        ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0) << name;
    }
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // elsewhere took the working directory
    // Empties what earlier steps logged, so the last check sees errors of this dialog alone.
    testsupport::clearCapturedErrors();

    auto dialog = makeDialog();

    for (const char* name : names) {
        EXPECT_EQ(testsupport::readFile(elsewhere.file(std::string("precious-") + name)), "keep me")
            << name;
    }
    EXPECT_FALSE(testsupport::capturedErrors().empty()) << "the error log names the refusal";
}

// ---------------------------------------------------------------------------
// The simple handlers.

TEST(MainDialog, AdvancedOpensThePortRowAndASecondClickChangesNothing) {
    ScopedWorkDir dir;
    auto dialog = makeDialog();
    auto& d = *dialog;
    // Takes the three port controls and two that Advanced should not touch, so both clicks can be
    // compared as one value.
    auto snapshot = [&] {
        return std::vector<bool>{d.portCaption->IsThisEnabled(), d.portField->IsThisEnabled(),
                                 d.setDefaultPortButton->IsThisEnabled(),
                                 d.addressField->IsThisEnabled(),
                                 d.sendFirmwareButton->IsThisEnabled()};
    };
    testsupport::click(d.advancedButton);
    const auto once = snapshot();
    // The last flag is the send button, which stays disabled: opening the port row does not make
    // sending possible.
    EXPECT_EQ(once, (std::vector<bool>{true, true, true, true, false}));
    // A toggle would close the row again here, and the snapshots would differ.
    testsupport::click(d.advancedButton);
    EXPECT_EQ(snapshot(), once);
}

TEST(MainDialog, SetDefaultButtonsPutTheFactoryValuesBack) {
    ScopedWorkDir dir;
    auto dialog = makeDialog();
    auto& d = *dialog;

    d.addressField->SetValue("127.0.0.3");
    testsupport::click(d.setDefaultIpButton);
    EXPECT_EQ(d.addressField->GetValue(), factoryAddress());

    // The port field and its button start disabled, so the row is opened before the port button is
    // clicked.
    testsupport::click(d.advancedButton);
    d.portField->SetValue("2121");
    testsupport::click(d.setDefaultPortButton);
    EXPECT_EQ(d.portField->GetValue(), "21");
    EXPECT_TRUE(d.portField->IsThisEnabled()) << "the port button changes the value only";

    d.passwordField->SetValue("other");
    // The password row is hidden in the dialog, yet its handler has to work, so it is driven like
    // the others.
    testsupport::click(d.setDefaultPasswdButton);
    EXPECT_EQ(d.passwordField->GetValue(), wxString(quelvard::factoryPassword()));
}

}  // namespace
