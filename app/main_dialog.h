// The tool's only window: device address, port and (hidden) password,
// the verify button whose label is also the verdict, "Send firmware",
// two gauges and a status text.
#pragma once

#include <memory>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class kesto_ip_list;
class FtpJobThread;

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
    void onSearchIp(wxCommandEvent& event);          // discovery/search_ip.cpp
    void onVerifyConnection(wxCommandEvent& event);  // upgrade/verify.cpp
    void onSendFirmware(wxCommandEvent& event);      // upgrade/send_firmware.cpp

    // Polling of the upgrade's two searches: pause between listings and the
    // number of listings. The product keeps 5000 ms and 50; tests shorten them.
    int searchPollPauseMs = 5000;
    int searchPollAttempts = 50;

private:
    void applyInitialState();

    // upgrade/: jobs and waiting for them.
    struct CountedWait {
        wxString statusPrefix;
        const char* trace;  // printf format taking the counter
        int counter;
    };
    std::unique_ptr<FtpJobThread> newJob(int kind, const wxString& remoteName,
                                         int useSystemDir);
    // The wait of the upgrade: steps gauge2 and, when counted, shows the
    // counter, until the job has stopped running.
    void waitForJob(FtpJobThread& job, CountedWait* counted);
    // Verification's single look in "/etc"; 1 when the name is listed.
    int searchDeviceEtc(const wxString& name);
    void showVerdict(const wxColour& colour, const wxString& label);

    wxDECLARE_EVENT_TABLE();
};
