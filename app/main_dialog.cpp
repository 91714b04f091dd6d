/*
 * Builds the window, fills it with its starting values and takes it down again; the handlers for
 * verification, upgrade and address search are in app/engine_view.cpp and app/search_ip.cpp. The
 * constructor creates the controls, connects the buttons, stages the upgrader script and creates
 * the chooser, then calls applyInitialState, which needs the controls to exist. The control
 * pointers are the shared state: the handlers and DialogReporter's posted changes work on the same
 * widgets. On the way out the destructor silences the reporter, cancels a running step and joins
 * its thread, in that order.
 */
#include "app/main_dialog.h"

#include <fcntl.h>
#include <ftplib.h>
#include <unistd.h>

#include <wx/colour.h>
#include <wx/filefn.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/sizer.h>

#include "app/engine_reporter.h"
#include "discovery/chooser.h"
#include "settings/settings.h"
#include "payload/staging.h"
#include "upgrade/device_protocol.h"

const long Quelvardo_zuriDialog::ID_TEXTCTRL1 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON1 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON2 = wxNewId();
const long Quelvardo_zuriDialog::ID_TEXTCTRL2 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON3 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON4 = wxNewId();
const long Quelvardo_zuriDialog::ID_STATICTEXT4 = wxNewId();
const long Quelvardo_zuriDialog::ID_TEXTCTRL3 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON5 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON7 = wxNewId();
const long Quelvardo_zuriDialog::ID_GAUGE2 = wxNewId();
const long Quelvardo_zuriDialog::ID_GAUGE1 = wxNewId();
const long Quelvardo_zuriDialog::ID_STATICTEXT1 = wxNewId();
const long Quelvardo_zuriDialog::ID_BUTTON6 = wxNewId();

// Every handler is bound at run time in the constructor; the table stays empty.
wxBEGIN_EVENT_TABLE(Quelvardo_zuriDialog, wxDialog)
wxEND_EVENT_TABLE()

namespace {

// Items inside a row share its width equally and sit centred.
constexpr int kRowFlags = wxALL | wxALIGN_CENTER;
// Rows and single controls share the column's height equally.
constexpr int kColumnFlags = wxALL | wxEXPAND;
constexpr int kBorder = 5;

// Decodes narrow text in the current locale's encoding; bytes that do not convert give an empty
// wxString.
wxString fromLocal(const std::string& text) { return wxString(text.c_str(), wxConvLocal); }

// Creates (or truncates) an empty file with permission bits 0666 and closes
// it at once. A symbolic link planted under that name is not followed: the
// file it points to is never truncated. A failure goes to the error log.
void createEmptyFile(const wxString& name) {
    // With O_NOFOLLOW the call fails when the last path component is a symbolic link. The umask
    // narrows 0666 for a new file, so 022 leaves 0644; a file that already exists loses its
    // contents but keeps its permission bits.
    const int fd = ::open(name.fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0) {
        wxLogSysError(_("can't create file '%s'"), name);
        return;
    }
    ::close(fd);
}

}  // namespace

// Each control gets the dialog as its parent, which deletes it, so the raw pointers need no delete
// here. The starting texts are provisional: applyInitialState replaces the address, port and
// status text before the constructor returns.
Quelvardo_zuriDialog::Quelvardo_zuriDialog(wxWindow* parent, wxWindowID /*id*/) {
    // 1. The window.
    Create(parent, wxID_ANY, _T("Quelvard 6.15"), wxDefaultPosition, wxDefaultSize,
           wxDEFAULT_DIALOG_STYLE, _T("wxID_ANY"));

    // The rows mix proportions and centring the way the layout asks for;
    // that is deliberate, so the sizer's consistency checks stay quiet.
    wxSizerFlags::DisableConsistencyChecks();

    // 2. Address row.
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* addressRow = new wxBoxSizer(wxHORIZONTAL);
    addressCaption = new wxStaticText(this, wxID_ANY, _T("IP:"), wxDefaultPosition,
                                      wxSize(20, 13), 0, _T("wxID_ANY"));
    addressRow->Add(addressCaption, 1, kRowFlags, kBorder);
    addressField = new wxTextCtrl(this, ID_TEXTCTRL1, fromLocal(quelvard::factoryAddress()),
                                  wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                  _T("ID_TEXTCTRL1"));
    addressRow->Add(addressField, 1, kRowFlags, kBorder);
    setDefaultIpButton = new wxButton(this, ID_BUTTON1, _T("Set Default Ip"), wxDefaultPosition,
                                      wxDefaultSize, 0, wxDefaultValidator, _T("ID_BUTTON1"));
    addressRow->Add(setDefaultIpButton, 1, kRowFlags, kBorder);
    searchIpButton = new wxButton(this, ID_BUTTON2, _T("Search Ip"), wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, _T("ID_BUTTON2"));
    addressRow->Add(searchIpButton, 1, kRowFlags, kBorder);
    column->Add(addressRow, 1, kColumnFlags, kBorder);

    // 3. Password row: built, but never shown.
    auto* passwordRow = new wxBoxSizer(wxHORIZONTAL);
    passwordCaption = new wxStaticText(this, wxID_ANY, _T("Password:"), wxDefaultPosition,
                                       wxDefaultSize, 0, _T("wxID_ANY"));
    // A sizer gives hidden windows no room, so this row takes no space. The field must exist all
    // the same: runEngine reads the password for the engine's target from it.
    passwordCaption->Hide();
    passwordRow->Add(passwordCaption, 1, kRowFlags, kBorder);
    passwordField = new wxTextCtrl(this, ID_TEXTCTRL2, fromLocal(quelvard::factoryPassword()),
                                   wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD,
                                   wxDefaultValidator, _T("ID_TEXTCTRL2"));
    passwordField->Hide();
    passwordRow->Add(passwordField, 1, kRowFlags, kBorder);
    setDefaultPasswdButton =
        new wxButton(this, ID_BUTTON3, _T("Set Default Passwd"), wxDefaultPosition,
                     wxDefaultSize, 0, wxDefaultValidator, _T("ID_BUTTON3"));
    setDefaultPasswdButton->Hide();
    passwordRow->Add(setDefaultPasswdButton, 1, kRowFlags, kBorder);
    column->Add(passwordRow, 1, kColumnFlags, kBorder);

    // 4. Port row.
    auto* portRow = new wxBoxSizer(wxHORIZONTAL);
    advancedButton = new wxButton(this, ID_BUTTON4, _T("Advanced"), wxDefaultPosition,
                                  wxDefaultSize, 0, wxDefaultValidator, _T("ID_BUTTON4"));
    portRow->Add(advancedButton, 1, kRowFlags, kBorder);
    portCaption = new wxStaticText(this, ID_STATICTEXT4, _T("Port:"), wxDefaultPosition,
                                   wxSize(44, 13), 0, _T("ID_STATICTEXT4"));
    portRow->Add(portCaption, 1, kRowFlags, kBorder);
    portField = new wxTextCtrl(this, ID_TEXTCTRL3, _T("21"), wxDefaultPosition, wxSize(52, 21), 0,
                               wxDefaultValidator, _T("ID_TEXTCTRL3"));
    portRow->Add(portField, 1, kRowFlags, kBorder);
    setDefaultPortButton = new wxButton(this, ID_BUTTON5, _T("Set default Port"),
                                        wxDefaultPosition, wxSize(90, 23), 0,
                                        wxDefaultValidator, _T("ID_BUTTON5"));
    portRow->Add(setDefaultPortButton, 1, kRowFlags, kBorder);
    column->Add(portRow, 1, kColumnFlags, kBorder);

    // 5. Verdict, gauges, status and the send button.
    verifyButton = new wxButton(this, ID_BUTTON7, _T("Verify Connection"), wxDefaultPosition,
                                wxDefaultSize, 0, wxDefaultValidator, _T("ID_BUTTON7"));
    column->Add(verifyButton, 1, kColumnFlags, kBorder);
    gauge2 = new wxGauge(this, ID_GAUGE2, 100, wxDefaultPosition, wxDefaultSize, 0,
                         wxDefaultValidator, _T("ID_GAUGE2"));
    column->Add(gauge2, 1, kColumnFlags, kBorder);
    gauge1 = new wxGauge(this, ID_GAUGE1, 100, wxDefaultPosition, wxDefaultSize, 0,
                         wxDefaultValidator, _T("ID_GAUGE1"));
    column->Add(gauge1, 1, kColumnFlags, kBorder);
    statusLabel = new wxStaticText(this, ID_STATICTEXT1, _T("Label"), wxDefaultPosition,
                                   wxDefaultSize, 0, _T("ID_STATICTEXT1"));
    column->Add(statusLabel, 1, kColumnFlags, kBorder);
    sendFirmwareButton = new wxButton(this, ID_BUTTON6, _T("Send firmware"), wxDefaultPosition,
                                      wxDefaultSize, 0, wxDefaultValidator, _T("ID_BUTTON6"));
    column->Add(sendFirmwareButton, 1, kColumnFlags, kBorder);

    // 6. Layout.
    SetSizer(column);
    // Fit gives the window the size its controls need, and SetSizeHints makes that the smallest
    // size allowed. Centring comes last because it depends on the final size.
    column->Fit(this);
    column->SetSizeHints(this);
    Center(wxBOTH);

    // 7. Handlers, bound at run time.
    Connect(ID_BUTTON1, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onSetDefaultIp));
    Connect(ID_BUTTON2, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onSearchIp));
    Connect(ID_BUTTON3, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onSetDefaultPasswd));
    Connect(ID_BUTTON4, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onAdvanced));
    Connect(ID_BUTTON7, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onVerifyConnection));
    Connect(ID_BUTTON6, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onSendFirmware));
    Connect(ID_BUTTON5, wxEVT_COMMAND_BUTTON_CLICKED,
            wxCommandEventHandler(Quelvardo_zuriDialog::onSetDefaultPort));
    // The close box asks first while an upgrade runs.
    Bind(wxEVT_CLOSE_WINDOW, &Quelvardo_zuriDialog::onClose, this);

    // 8. The FTP library's one-time initialisation.
    FtpInit();

    // 9. Where verification stages the firmware package.
    const wxString cwd = wxGetCwd();
    packageStagingPath = cwd + "/" + upgrade::protocol::kPackage;

    // 10. The upgrader script, staged for the upgrade to send.
    payload::stageItem(cwd + "/" + upgrade::protocol::kUpgraderScript, payload::upgraderScript());

    // 11.
    selectedPackage = false;

    // 12. The device chooser, hidden until "Search Ip"; hello search only.
    deviceChooser = new kesto_ip_list(this, wxID_ANY, wxDefaultPosition, wxDefaultSize);
    deviceChooser->searchKinds = 1;

    // 13.
    applyInitialState();
}

// The worker holds its own shared pointer to the reporter, so it may go on posting until it is
// joined; detaching first turns those posts into no-ops before the controls go.
Quelvardo_zuriDialog::~Quelvardo_zuriDialog() {
    // Reports that are still on their way find no dialog; a step that
    // still runs (the close box was answered "Yes") stores nothing more.
    if (reporter_) reporter_->detach();
    if (engineBusy() && engine_) engine_->cancel();
    // Blocks until the worker's step returns. The join must come before the engine is freed,
    // because the thread uses it through a raw pointer, and before worker_ is destroyed, because
    // destroying a joinable std::thread ends the program.
    finishWorker();
}

// Called once, at the end of the constructor. It resets the widgets, empties the trigger and reset
// files and then works out address and port: the settings file first, the built-in defaults for
// what it lacks.
void Quelvardo_zuriDialog::applyInitialState() {
    verifyButton->SetBackgroundColour(wxNullColour);
    // Sending stays locked until showVerification has named a hardware generation, since
    // selectedPackage, which picks the upgrade, means nothing before that.
    sendFirmwareButton->Disable();
    verifyButton->SetLabel(_T("Verify connection"));
    statusLabel->SetLabel(wxEmptyString);
    gauge2->SetValue(0);
    gauge1->SetValue(0);
    verifyButton->Enable();

    // No directory is prepended, so a plain name lands in the current working directory. Contents
    // left by an earlier run are dropped. If a file cannot be created, the error is logged and
    // start-up goes on.
    createEmptyFile(upgrade::protocol::kTrigger);
    createEmptyFile(upgrade::protocol::kReset);

    wxString address;
    wxString port;
    {
        // wxCONFIG_USE_RELATIVE_PATH keeps the file in the working directory, where wxFileExists
        // looks as well; without it wxFileConfig would place the bare name in the user's
        // configuration directory.
        wxFileConfig config(_T("accessi"), wxEmptyString, kSettingsFile, wxEmptyString,
                            wxCONFIG_USE_RELATIVE_PATH);
        if (wxFileExists(kSettingsFile)) {
            config.Read(_T("/update_kesto/ip_upgraded"), &address);
            config.Read(_T("/update_kesto/port_upgraded"), &port);
        }
        // A missing file, a missing key and an empty value all leave the string empty, so they
        // share this fallback. Address and port fall back separately: a file with only an address
        // keeps it and takes the default port.
        if (address.empty()) address = fromLocal(quelvard::factoryAddress());
        if (port.empty()) port = quelvard::kDefaultPort;
        addressField->SetValue(address);
        portField->SetValue(port);
        sendFirmwareButton->SetLabel(_T("Send firmware"));
        portCaption->Disable();
        addressField->Enable();
        passwordField->Enable();
        passwordField->SetValue(fromLocal(quelvard::factoryPassword()));
        advancedButton->Enable();
        setDefaultIpButton->Enable();
        setDefaultPasswdButton->Enable();
        searchIpButton->Enable();
        // The comparison is on text, so only exactly 21 counts as the default and locks the port
        // controls until Advanced is clicked. A stored 2121 leaves the field and its button open,
        // and so would 021.
        const bool defaultPort = port == _T("21");
        portField->Enable(!defaultPort);
        setDefaultPortButton->Enable(!defaultPort);
    }  // the configuration object is closed here and writes nothing
}

// Changes the field only, not the settings file. Once a device generation has been found the
// button is disabled, so the address stays the one that was verified.
void Quelvardo_zuriDialog::onSetDefaultIp(wxCommandEvent&) {
    addressField->SetValue(fromLocal(quelvard::factoryAddress()));
}

void Quelvardo_zuriDialog::onSetDefaultPasswd(wxCommandEvent&) {
    passwordField->SetValue(fromLocal(quelvard::factoryPassword()));
}

void Quelvardo_zuriDialog::onSetDefaultPort(wxCommandEvent&) {
    portField->SetValue(quelvard::kDefaultPort);
}

// Only unlocks: a second click changes nothing. During an engine step lockTarget still disables
// the field and its button, and releaseTarget restores them.
void Quelvardo_zuriDialog::onAdvanced(wxCommandEvent&) {
    portCaption->Enable();
    portField->Enable();
    setDefaultPortButton->Enable();
}
