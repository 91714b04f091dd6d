// "Verify Connection": port check, direct login check, hardware detection
// by the marker in the device's "/etc", staging of the matching package.
#include <cstdio>

#include <wx/msgdlg.h>

#include "app/main_dialog.h"
#include "payload/embedded.h"
#include "payload/staging.h"
#include "transfer/ftp_conventions.h"
#include "transfer/ftp_text.h"

namespace {

const wxColour kRed(255, 0, 0);
const wxColour kGreen(0, 255, 0);

// A whole-text base-10 number from 1 to 65535. Leading blanks and a sign
// are accepted, trailing characters and overflow are not.
bool isAllowedPort(const wxString& text) {
    long value = 0;
    return text.ToLong(&value, 10) && value >= 1 && value <= 65535;
}

}  // namespace

void Quelvardo_zuriDialog::showVerdict(const wxColour& colour, const wxString& label) {
    verifyButton->SetBackgroundColour(colour);
    verifyButton->SetLabel(label);
}

void Quelvardo_zuriDialog::onVerifyConnection(wxCommandEvent&) {
    // 1. Port check.
    if (!isAllowedPort(portField->GetValue())) {
        wxMessageBox(_T("Port value not allowed! The port value must be a number between 1 and 65535"),
                     _T("Info"), wxOK, this);
        return;
    }

    // 2.-4. Direct check: connect, then log in (entered password, then the
    // factory one).
    const char* passwordSource = "utente";
    transfer::FtpConnection connection;
    {
        netbuf* handle = nullptr;
        if (!transfer::ftpConnect(addressField->GetValue(), portField->GetValue(), &handle)) {
            verifyButton->SetBackgroundColour(kRed);
            statusLabel->SetLabel(wxEmptyString);
            verifyButton->SetLabel(_T("Not Verified"));
            sendFirmwareButton->Disable();
            std::printf("Dal controllo connessione assente!\n");
            std::fflush(stdout);
            return;
        }
        connection.reset(handle);
    }
    std::printf("Passa la connessione!\n");
    bool usedFactory = false;
    if (!transfer::ftpLoginRoot(connection.get(), passwordField->GetValue(), &usedFactory)) {
        connection.reset();
        verifyButton->SetBackgroundColour(kRed);
        verifyButton->SetLabel(_T("Not Verified"));
        statusLabel->SetLabel(wxEmptyString);
        sendFirmwareButton->Disable();
        return;
    }
    if (usedFactory) passwordSource = "di fabbrica";

    // 5.
    std::printf("Passa il login!");
    std::fflush(stdout);
    connection.reset();

    // While a search runs, no second verification and no upgrade may start
    // beside it (both would list into the same local file).
    const bool sendWasEnabled = sendFirmwareButton->IsThisEnabled();
    verifyButton->Disable();
    sendFirmwareButton->Disable();

    // 6.-8. Hardware detection.
    payload::EmbeddedItem package{};
    if (searchDeviceEtc(_T("KESTO_ZB4410"))) {
        verifyButton->SetLabel(_T("Found RX350"));
        selectedPackage = true;
        package = payload::firmwarePackage2();
    } else if (searchDeviceEtc(_T("ethers"))) {
        verifyButton->SetLabel(_T("Found RX210"));
        selectedPackage = false;  // an RX210 never gets the RX350 upgrader
        package = payload::firmwarePackage1();
    } else {
        statusLabel->SetLabel(_T("Error! Firmware unavailable\nfor your quelvard version"));
        showVerdict(kRed, _T("Firmware Error!"));
        verifyButton->Enable();
        sendFirmwareButton->Enable(sendWasEnabled);
        return;
    }

    // 9. Stage the package; without it an upgrade could only fail later.
    verifyButton->Enable();
    if (!payload::stageItem(packageStagingPath, package)) {
        statusLabel->SetLabel(_T("Error! The firmware package could not\nbe written to the local folder"));
        showVerdict(kRed, _T("Firmware Error!"));
        sendFirmwareButton->Disable();
        return;
    }

    // 10.
    verifyButton->SetBackgroundColour(kGreen);
    sendFirmwareButton->Enable();
    statusLabel->SetLabel(_T("Send firmware"));
    addressField->Disable();
    passwordField->Disable();
    advancedButton->Disable();
    portField->Disable();
    setDefaultIpButton->Disable();
    setDefaultPasswdButton->Disable();
    setDefaultPortButton->Disable();
    searchIpButton->Disable();

    // 11.
    std::printf("verificato con password %s\n", passwordSource);
}
