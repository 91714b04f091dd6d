// "Verify Connection" and "Send firmware": the dialog as a view of the
// upgrade engine. A click checks what only the dialog can check (the port
// text), locks every control that names the target and hands the step to
// the engine on a worker thread. The GUI thread stays free: the engine's
// reports come back through CallAfter and no handler ever runs inside
// another. Trace lines go straight to standard output, as they happen.
#include <wx/filefn.h>
#include <wx/msgdlg.h>

#include "app/engine_reporter.h"
#include "app/main_dialog.h"

namespace {

const wxColour kRed(255, 0, 0);
const wxColour kGreen(0, 255, 0);
const wxString kUpgraded = "Firmware upgraded!";

}  // namespace

void Quelvardo_zuriDialog::showVerdict(const wxColour& colour, const wxString& label) {
    verifyButton->SetBackgroundColour(colour);
    verifyButton->SetLabel(label);
}

void Quelvardo_zuriDialog::lockTarget() {
    lockedControls_.clear();
    for (wxWindow* control :
         std::initializer_list<wxWindow*>{addressField, passwordField, portField, advancedButton,
                                          setDefaultIpButton, setDefaultPasswdButton,
                                          setDefaultPortButton, searchIpButton, verifyButton,
                                          sendFirmwareButton}) {
        lockedControls_.emplace_back(control, control->IsThisEnabled());
        control->Disable();
    }
}

void Quelvardo_zuriDialog::releaseTarget() {
    for (const auto& [control, enabled] : lockedControls_) control->Enable(enabled);
    lockedControls_.clear();
}

void Quelvardo_zuriDialog::finishWorker() {
    if (worker_.joinable()) worker_.join();
    engine_.reset();
}

template <typename Step>
void Quelvardo_zuriDialog::runEngine(Running what, Step step) {
    finishWorker();  // the last step has reported; its thread is ending
    running_ = what;
    if (!reporter_) reporter_ = std::make_shared<DialogReporter>(this);
    const wxString cwd = wxGetCwd();
    engine_ = std::make_unique<upgrade::Engine>(
        upgrade::Target{addressField->GetValue(), portField->GetValue(), passwordField->GetValue()},
        upgrade::WorkFiles{cwd, packageStagingPath, wxEmptyString}, pace, *reporter_);
    worker_ = std::thread([engine = engine_.get(), reporter = reporter_, step] {
        step(*engine, *reporter);
    });
}

void Quelvardo_zuriDialog::onVerifyConnection(wxCommandEvent&) {
    if (engineBusy()) return;
    // Port check: the only failure shown in a message box.
    if (!upgrade::isAllowedPort(portField->GetValue())) {
        wxMessageBox(_T("Port value not allowed! The port value must be a number between 1 and 65535"),
                     _T("Info"), wxOK, this);
        return;
    }
    lockTarget();
    runEngine(Running::Verification, [](upgrade::Engine& engine, DialogReporter& reporter) {
        const upgrade::VerifyOutcome outcome = engine.verify();
        reporter.post([outcome](Quelvardo_zuriDialog& d) { d.showVerification(outcome); });
    });
}

void Quelvardo_zuriDialog::showVerification(upgrade::VerifyOutcome outcome) {
    using upgrade::VerifyOutcome;
    running_ = Running::Nothing;
    releaseTarget();
    switch (outcome) {
        case VerifyOutcome::NotReachable:
        case VerifyOutcome::LoginRefused:
            verifyButton->SetBackgroundColour(kRed);
            statusLabel->SetLabel(wxEmptyString);
            verifyButton->SetLabel(_T("Not Verified"));
            sendFirmwareButton->Disable();
            break;
        case VerifyOutcome::NoMarker:
        case VerifyOutcome::StoppedAnswering:
        case VerifyOutcome::SearchFailed:
            statusLabel->SetLabel(_T("Error! Firmware unavailable\nfor your quelvard version"));
            showVerdict(kRed, _T("Firmware Error!"));
            break;
        case VerifyOutcome::FolderNotWritable:
        case VerifyOutcome::StagingFailed:
            // Without the package or the listings an upgrade could only fail later.
            statusLabel->SetLabel(
                _T("Error! The firmware package could not\nbe written to the local folder"));
            showVerdict(kRed, _T("Firmware Error!"));
            sendFirmwareButton->Disable();
            break;
        case VerifyOutcome::Rx350:
        case VerifyOutcome::Rx210:
            // An RX210 never gets the RX350 upgrader.
            selectedPackage = outcome == VerifyOutcome::Rx350;
            verifyButton->SetLabel(selectedPackage ? _T("Found RX350") : _T("Found RX210"));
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
            break;
        case VerifyOutcome::Cancelled:
            break;
    }
}

void Quelvardo_zuriDialog::onSendFirmware(wxCommandEvent&) {
    // After a finished upgrade the button closes the tool.
    if (sendFirmwareButton->GetLabel() == kUpgraded) {
        Close();
        return;
    }
    if (engineBusy()) return;
    gauge2->SetRange(100);
    gauge1->SetRange(100);
    gauge1->SetValue(0);
    lockTarget();
    const upgrade::Generation generation =
        selectedPackage ? upgrade::Generation::Rx350 : upgrade::Generation::Rx210;
    runEngine(Running::Upgrade, [generation](upgrade::Engine& engine, DialogReporter& reporter) {
        const upgrade::UpgradeOutcome outcome = engine.upgrade(generation);
        reporter.post([outcome](Quelvardo_zuriDialog& d) { d.showUpgrade(outcome); });
    });
}

void Quelvardo_zuriDialog::showUpgrade(upgrade::UpgradeOutcome outcome) {
    running_ = Running::Nothing;
    releaseTarget();
    if (outcome == upgrade::UpgradeOutcome::Upgraded) sendFirmwareButton->SetLabel(kUpgraded);
    // Both buttons are usable again; after a failure the same button runs
    // the whole sequence again.
    sendFirmwareButton->Enable();
    verifyButton->Enable();
}

void Quelvardo_zuriDialog::onClose(wxCloseEvent& event) {
    if (running_ == Running::Upgrade && event.CanVeto()) {
        const int answer = wxMessageBox(_T("The device is writing its firmware. Leave anyway?"),
                                        GetTitle(), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this);
        if (answer != wxYES) {
            event.Veto();
            return;
        }
    }
    // Leaving: whatever still runs stores nothing more.
    if (running_ != Running::Nothing && engine_) engine_->cancel();
    event.Skip();  // the dialog's own handling ends the modal run
}
