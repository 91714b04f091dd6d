// The tool's only window: device address, port and (hidden) password,
// the verify button whose label is also the verdict, "Send firmware",
// two gauges and a status text.
#pragma once

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "upgrade/engine.h"

class kesto_ip_list;
class DialogReporter;

class Quelvardo_zuriDialog : public wxDialog {
public:
    // The identifier argument is not used: the dialog is always wxID_ANY.
    explicit Quelvardo_zuriDialog(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~Quelvardo_zuriDialog() override;

    // Control identifiers, allocated from wxNewId at start-up in this order.
    static const long ID_TEXTCTRL1;
    static const long ID_BUTTON1;
    static const long ID_BUTTON2;
    static const long ID_TEXTCTRL2;
    static const long ID_BUTTON3;
    static const long ID_BUTTON4;
    static const long ID_STATICTEXT4;
    static const long ID_TEXTCTRL3;
    static const long ID_BUTTON5;
    static const long ID_BUTTON7;
    static const long ID_GAUGE2;
    static const long ID_GAUGE1;
    static const long ID_STATICTEXT1;
    static const long ID_BUTTON6;

    // Name of the last-device settings file in the working directory.
    static constexpr const char* kSettingsFile = "morvik_update.fc";

    // --- state ---------------------------------------------------------
    bool selectedPackage = false;      // second hardware generation found
    wxString packageStagingPath;       // <cwd at construction>/KESTO_UPGRADE.pkg
    kesto_ip_list* deviceChooser = nullptr;  // child window, owned by the toolkit

    // --- controls (owned by the toolkit's parent-child relation) -------
    wxButton* sendFirmwareButton = nullptr;
    wxButton* verifyButton = nullptr;
    wxButton* setDefaultIpButton = nullptr;
    wxButton* setDefaultPasswdButton = nullptr;
    wxButton* setDefaultPortButton = nullptr;
    wxButton* advancedButton = nullptr;
    wxButton* searchIpButton = nullptr;
    wxGauge* gauge2 = nullptr;
    wxGauge* gauge1 = nullptr;
    wxStaticText* addressCaption = nullptr;
    wxStaticText* passwordCaption = nullptr;
    wxStaticText* portCaption = nullptr;
    wxStaticText* statusLabel = nullptr;
    wxTextCtrl* addressField = nullptr;
    wxTextCtrl* passwordField = nullptr;
    wxTextCtrl* portField = nullptr;

    // --- handlers ------------------------------------------------------
    void onSetDefaultIp(wxCommandEvent& event);
    void onSetDefaultPasswd(wxCommandEvent& event);
    void onSetDefaultPort(wxCommandEvent& event);
    void onAdvanced(wxCommandEvent& event);
    void onSearchIp(wxCommandEvent& event);          // app/search_ip.cpp
    void onVerifyConnection(wxCommandEvent& event);  // app/engine_view.cpp
    void onSendFirmware(wxCommandEvent& event);      // app/engine_view.cpp

    // How the engine paces its looks and polls. The product keeps the
    // dialog's pace; tests shorten the polling.
    upgrade::RunLimits pace = upgrade::kDialogLimits;

    // True from a click on "Verify Connection" or "Send firmware" until
    // the dialog shows that step's outcome.
    bool engineBusy() const { return running_ != Running::Nothing; }

private:
    void applyInitialState();

    // app/engine_view.cpp: the dialog as a view of the upgrade engine,
    // which runs on a worker thread and reports through DialogReporter.
    enum class Running { Nothing, Verification, Upgrade };
    void onClose(wxCloseEvent& event);
    // Disables every control that names the target and both action
    // buttons, remembering their states for releaseTarget().
    void lockTarget();
    void releaseTarget();
    template <typename Step>
    void runEngine(Running what, Step step);
    void finishWorker();
    void showVerification(upgrade::VerifyOutcome outcome);
    void showUpgrade(upgrade::UpgradeOutcome outcome);
    void showVerdict(const wxColour& colour, const wxString& label);

    Running running_ = Running::Nothing;
    std::vector<std::pair<wxWindow*, bool>> lockedControls_;
    std::shared_ptr<DialogReporter> reporter_;
    std::unique_ptr<upgrade::Engine> engine_;
    std::thread worker_;

    wxDECLARE_EVENT_TABLE();
};
