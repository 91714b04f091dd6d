#include "fleet/fleet_window.h"

#include <stdlib.h>

#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "discovery/search.h"
#include "settings/settings.h"

namespace fleet {

std::string runPassword(const std::string& typed) {
    if (!typed.empty()) return typed;
    const char* given = std::getenv("QUELVARD_PASSWORD");
    return given != nullptr && *given != '\0' ? given : quelvard::factoryPassword();
}

std::string runFolderFor(std::chrono::system_clock::time_point at) {
    return upgrade::makeRunFolder(at);
}

// The run's reports, forwarded to the window.
class RunReporter : public upgrade::RolloutObserver {
public:
    explicit RunReporter(std::shared_ptr<WindowLink<FleetWindow>> link) : link_(std::move(link)) {}

    void progress(const upgrade::DeviceAddress& address, upgrade::Phase, const std::string& step,
                  int percent) override {
        link_->post([address, step, percent](FleetWindow& w) {
            w.showProgress(address, step, percent);
        });
    }
    void deviceEnded(const upgrade::DeviceReport& report) override {
        link_->post([report](FleetWindow& w) { w.showFinished(report); });
    }

private:
    std::shared_ptr<WindowLink<FleetWindow>> link_;
};


namespace {

wxString local(const std::string& text) { return wxString(text.c_str(), wxConvLocal); }

// Room a column header needs beside its text (the header button's padding
// and edges, with some to spare).
constexpr int kHeaderPadding = 28;

// A column wide enough for its content and for its whole header, measured
// in the bold face some themes give headers.
int columnWidth(const wxWindow& table, const wxString& title, int content) {
    const wxFont bold = table.GetFont().Bold();
    int width = 0, height = 0;
    table.GetTextExtent(title, &width, &height, nullptr, nullptr, &bold);
    return std::max(content, width + kHeaderPadding);
}

}  // namespace

FleetWindow::FleetWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, _("Quelvard fleet upgrade"), wxDefaultPosition, wxSize(1280, 560)),
      model_(new DeviceTableModel),
      link_(std::make_shared<WindowLink<FleetWindow>>(this)) {
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    searchButton = new wxButton(this, wxID_ANY, _("&Search"));
    searchButton->SetName("searchButton");
    top->Add(searchButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->AddSpacer(20);
    top->Add(new wxStaticText(this, wxID_ANY, _("Address:")), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    addressField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                  wxSize(180, -1), wxTE_PROCESS_ENTER);
    addressField->SetName("addressField");
    addressField->SetHint("A.B.C.D or A.B.C.D:PORT");
    top->Add(addressField, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    addButton = new wxButton(this, wxID_ANY, _("&Add"));
    addButton->SetName("addButton");
    top->Add(addButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->AddSpacer(20);
    top->Add(new wxStaticText(this, wxID_ANY, _("Password:")), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                   wxSize(180, -1), wxTE_PASSWORD);
    passwordField->SetName("passwordField");
    const char* given = std::getenv("QUELVARD_PASSWORD");
    passwordField->SetHint(given != nullptr && *given != '\0' ? _("empty: $QUELVARD_PASSWORD")
                                                              : _("empty: factory password"));
    top->Add(passwordField, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->AddStretchSpacer();
    top->Add(new wxStaticText(this, wxID_ANY, _("At a time:")), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    const upgrade::Range atATime = upgrade::kParallelRange;
    parallelSpin = new wxSpinCtrl(this, wxID_ANY, wxString::Format("%d", atATime.fallback),
                                  wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, atATime.min,
                                  atATime.max, atATime.fallback);
    parallelSpin->SetName("parallelSpin");
    top->Add(parallelSpin, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    checkAllBox = new wxCheckBox(this, wxID_ANY, _("&Check all"), wxDefaultPosition, wxDefaultSize,
                                 wxCHK_3STATE);
    checkAllBox->SetName("checkAllBox");

    // How a run stops itself, and whether current devices are upgraded again.
    auto* rollout = new wxBoxSizer(wxHORIZONTAL);
    rollout->Add(checkAllBox, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rollout->AddStretchSpacer();
    rollout->Add(new wxStaticText(this, wxID_ANY, _("Canary devices first:")), 0,
                 wxALL | wxALIGN_CENTER_VERTICAL, 5);
    canarySpin = new wxSpinCtrl(this, wxID_ANY, "0", wxDefaultPosition, wxDefaultSize,
                                wxSP_ARROW_KEYS, 0, 999, 0);
    canarySpin->SetName("canarySpin");
    canarySpin->SetToolTip(_("The first checked devices are upgraded first; the others start "
                             "only if every one of them succeeds. 0: no canary."));
    rollout->Add(canarySpin, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rollout->AddSpacer(10);
    rollout->Add(new wxStaticText(this, wxID_ANY, _("Stop after failures:")), 0,
                 wxALL | wxALIGN_CENTER_VERTICAL, 5);
    failureLimitSpin = new wxSpinCtrl(this, wxID_ANY, "0", wxDefaultPosition, wxDefaultSize,
                                      wxSP_ARROW_KEYS, 0, 999, 0);
    failureLimitSpin->SetName("failureLimitSpin");
    failureLimitSpin->SetToolTip(
        _("Once this many devices have failed, no further device starts. 0: no limit."));
    rollout->Add(failureLimitSpin, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rollout->AddSpacer(10);
    forceBox = new wxCheckBox(this, wxID_ANY, _("Upgrade current devices &too"));
    forceBox->SetName("forceBox");
    forceBox->SetToolTip(_("Without it, a device that already runs the firmware this program "
                           "carries is left alone and shown as current."));
    rollout->Add(forceBox, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    deviceTable = new wxDataViewCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     wxDV_ROW_LINES | wxDV_VERT_RULES);
    deviceTable->SetName("deviceTable");
    deviceTable->AssociateModel(model_.get());
    deviceTable->AppendToggleColumn(wxEmptyString, DeviceTableModel::kChecked,
                                    wxDATAVIEW_CELL_ACTIVATABLE, 40);
    // Widths for the content expected; a header is never cut.
    const auto text = [this](const wxString& title, DeviceTableModel::Column column, int content) {
        deviceTable->AppendTextColumn(title, column, wxDATAVIEW_CELL_INERT,
                                      columnWidth(*deviceTable, title, content));
    };
    text(_("Address"), DeviceTableModel::kAddress, 140);
    text(_("Description"), DeviceTableModel::kDescription, 140);
    text(_("Quelvard Version"), DeviceTableModel::kVersion, 110);
    text(_("Model"), DeviceTableModel::kModel, 60);
    text(_("Panel Version"), DeviceTableModel::kPanelVersion, 90);
    text(_("Firmware"), DeviceTableModel::kFirmware, 110);
    text(_("Step"), DeviceTableModel::kStep, 150);
    deviceTable->AppendProgressColumn(_("Progress"), DeviceTableModel::kProgress,
                                      wxDATAVIEW_CELL_INERT,
                                      columnWidth(*deviceTable, _("Progress"), 100));
    text(_("Result"), DeviceTableModel::kResult, 200);

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    checkButton = new wxButton(this, wxID_ANY, _("Chec&k"));
    checkButton->SetName("checkButton");
    checkButton->SetToolTip(_("Verify the checked devices and show what an upgrade would do. "
                              "Nothing is stored on them."));
    upgradeButton = new wxButton(this, wxID_ANY, _("&Upgrade selected"));
    upgradeButton->SetName("upgradeButton");
    retryButton = new wxButton(this, wxID_ANY, _("&Retry failed"));
    retryButton->SetName("retryButton");
    stopButton = new wxButton(this, wxID_ANY, _("St&op"));
    stopButton->SetName("stopButton");
    stopButton->SetToolTip(_("Start no further device; the running ones store nothing more."));
    saveButton = new wxButton(this, wxID_ANY, _("Sa&ve report"));
    saveButton->SetName("saveButton");
    // Read-only text rather than a label, so that the path can be copied.
    reportField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                 wxDefaultSize, wxTE_READONLY);
    reportField->SetName("reportField");
    bottom->Add(checkButton, 0, wxALL, 5);
    bottom->Add(upgradeButton, 0, wxALL, 5);
    bottom->Add(retryButton, 0, wxALL, 5);
    bottom->Add(stopButton, 0, wxALL, 5);
    bottom->AddStretchSpacer();
    bottom->Add(saveButton, 0, wxALL, 5);
    // A row of its own: a report's path is long.
    auto* reportRow = new wxBoxSizer(wxHORIZONTAL);
    reportRow->Add(new wxStaticText(this, wxID_ANY, _("Report:")), 0,
                   wxALL | wxALIGN_CENTER_VERTICAL, 5);
    reportRow->Add(reportField, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(top, 0, wxEXPAND | wxALL, 5);
    column->Add(rollout, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    column->Add(deviceTable, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    column->Add(reportRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 5);
    column->Add(bottom, 0, wxEXPAND | wxALL, 5);
    SetSizer(column);
    CreateStatusBar();
    SetMinSize(wxSize(700, 300));

    searchButton->Bind(wxEVT_BUTTON, &FleetWindow::onSearch, this);
    addButton->Bind(wxEVT_BUTTON, &FleetWindow::onAdd, this);
    addressField->Bind(wxEVT_TEXT_ENTER, &FleetWindow::onAdd, this);
    checkButton->Bind(wxEVT_BUTTON, &FleetWindow::onCheck, this);
    upgradeButton->Bind(wxEVT_BUTTON, &FleetWindow::onUpgradeSelected, this);
    retryButton->Bind(wxEVT_BUTTON, &FleetWindow::onRetryFailed, this);
    stopButton->Bind(wxEVT_BUTTON, &FleetWindow::onStop, this);
    saveButton->Bind(wxEVT_BUTTON, &FleetWindow::onSaveReport, this);
    checkAllBox->Bind(wxEVT_CHECKBOX, &FleetWindow::onCheckAll, this);
    deviceTable->Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, &FleetWindow::onRowEdited, this);
    Bind(wxEVT_CLOSE_WINDOW, &FleetWindow::onClose, this);

    updateControls();
    say(_("Search for devices or add their addresses, check them, then upgrade."));
    // Typing an address is the first thing to do when a search cannot reach the site.
    addressField->SetFocus();
}

FleetWindow::~FleetWindow() {
    // Normally the workers have ended before the window goes (onClose waits
    // for them); when it is destroyed regardless, the run stores nothing
    // more and both threads are waited for here.
    link_->detach();
    if (run_) run_->cancel();
    joinWorkers();
}

void FleetWindow::joinWorkers() {
    if (searchThread_.joinable()) searchThread_.join();
    if (runThread_.joinable()) runThread_.join();
    run_.reset();
    reporter_.reset();
    runFolder_.reset();
}

void FleetWindow::say(const wxString& text) { SetStatusText(text); }

void FleetWindow::updateControls() {
    const bool idle = activity_ == Activity::Idle && !closing_;
    bool anyFailed = false;
    bool anyResult = false;
    for (const DeviceRow& row : model_->rows()) {
        anyFailed = anyFailed || row.state == DeviceRow::State::Failed;
        anyResult = anyResult || row.report.has_value();
    }
    searchButton->Enable(idle);
    addressField->Enable(!closing_);
    addButton->Enable(!closing_);
    passwordField->Enable(idle);
    parallelSpin->Enable(idle);
    canarySpin->Enable(idle);
    failureLimitSpin->Enable(idle);
    forceBox->Enable(idle);
    checkButton->Enable(idle);
    upgradeButton->Enable(idle);
    retryButton->Enable(idle && anyFailed);
    stopButton->Enable((upgrading() || checking()) && !closing_);
    saveButton->Enable(idle && anyResult);
    updateCheckAll();
}

void FleetWindow::updateCheckAll() {
    const int checked = model_->checkedCount();
    const int rows = static_cast<int>(model_->rows().size());
    checkAllBox->Set3StateValue(checked == 0      ? wxCHK_UNCHECKED
                                : checked == rows ? wxCHK_CHECKED
                                                  : wxCHK_UNDETERMINED);
    checkAllBox->Enable(rows > 0);
}

void FleetWindow::onCheckAll(wxCommandEvent&) {
    // Whatever the box shows now: unless every row is checked, a click
    // checks them all (from "some" too); otherwise it clears them.
    model_->setAllChecked(model_->checkedCount() < static_cast<int>(model_->rows().size()));
    updateCheckAll();
}

void FleetWindow::onRowEdited(wxDataViewEvent& event) {
    updateCheckAll();
    event.Skip();
}

// ---------------------------------------------------------------------------
// Search

void FleetWindow::onSearch(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    activity_ = Activity::Searching;
    updateControls();
    say(_("Searching..."));
    try {
        searchThread_ = std::thread([link = link_] {
            auto records = std::make_shared<discovery::DeviceList>();
            const int result = discovery::searchDevices(discovery::kHelloSearch, *records);
            link->post([result, records](FleetWindow& w) { w.showSearch(result, *records); });
        });
    } catch (const std::system_error&) {
        activity_ = Activity::Idle;
        updateControls();
        say(_("The search could not start."));
    }
}

void FleetWindow::showSearch(int result, const discovery::DeviceList& records) {
    if (searchThread_.joinable()) searchThread_.join();
    activity_ = Activity::Idle;
    if (result == 1) {
        const std::size_t answered = discovery::countRecords(records);
        const int added = model_->merge(records);
        updateCheckAll();
        if (answered == 0) {
            say(_("Search: no device answered."));
        } else {
            say(wxString::Format(_("Search: %d devices answered, %d new."),
                                 static_cast<int>(answered), added));
        }
    } else {
        say(_("The search could not run (see standard error)."));
    }
    updateControls();
    if (closing_) Close();
}

// ---------------------------------------------------------------------------
// Adding by hand

int FleetWindow::addAddress(const wxString& text) {
    wxString typed = text;
    typed.Trim(true).Trim(false);
    upgrade::DeviceAddress address;
    if (upgrade::parseAddress(typed.ToStdString(), &address) != 1) {
        say(wxString::Format(_("Not an address: \"%s\" (A.B.C.D or A.B.C.D:PORT)."), typed));
        return 0;
    }
    const int row = model_->add(address);
    if (row < 0) {
        say(wxString::Format(_("%s is already in the table."), local(address.text())));
        return 0;
    }
    // A device typed in is meant to be upgraded.
    model_->setChecked(row, true);
    updateCheckAll();
    say(wxString::Format(_("Added %s."), local(address.text())));
    return 1;
}

void FleetWindow::onAdd(wxCommandEvent&) {
    if (addAddress(addressField->GetValue()) == 1) addressField->Clear();
}

// ---------------------------------------------------------------------------
// Upgrading

std::vector<int> FleetWindow::checkedRows() const {
    std::vector<int> rows;
    for (std::size_t i = 0; i < model_->rows().size(); ++i) {
        if (model_->rows()[i].checked) rows.push_back(static_cast<int>(i));
    }
    return rows;
}

void FleetWindow::onCheck(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    const std::vector<int> rows = checkedRows();
    if (rows.empty()) {
        say(_("Check the devices to upgrade first."));
        return;
    }
    startRun(rows, true);
}

void FleetWindow::onUpgradeSelected(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    const std::vector<int> rows = checkedRows();
    if (rows.empty()) {
        say(_("Check the devices to upgrade first."));
        return;
    }
    startRun(rows, false);
}

void FleetWindow::onRetryFailed(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    std::vector<int> rows;
    for (std::size_t i = 0; i < model_->rows().size(); ++i) {
        if (model_->rows()[i].state == DeviceRow::State::Failed) rows.push_back(static_cast<int>(i));
    }
    if (rows.empty()) {
        say(_("No failed device to retry."));
        return;
    }
    startRun(rows, false);
}

void FleetWindow::onStop(wxCommandEvent&) {
    // What a signal does to the command line: the table stays, devices not
    // started end "not started: cancelled" when the run ends.
    if ((!upgrading() && !checking()) || closing_) return;
    activity_ = Activity::Stopping;
    run_->cancel();
    updateControls();
    say(runChecks_ ? _("Stopping the check...") : _("Stopping the run..."));
}

void FleetWindow::startRun(const std::vector<int>& rows, bool check) {
    auto folder = std::make_unique<upgrade::WorkFolder>("quelvard-fleet");
    if (!folder->ok()) {
        say(wxString::Format(_("No working folder could be made in %s."),
                             wxFileName::GetTempDir()));
        return;
    }
    // The engine takes the password in the C library's code page; a typed
    // one that cannot be said there would turn into another.
    const wxString typed = passwordField->GetValue();
    const std::string password(typed.mb_str(wxConvLibc));
    if (!typed.empty() && password.empty()) {
        say(_("The password holds characters that cannot be sent."));
        return;
    }
    std::vector<upgrade::DeviceAddress> devices;
    for (int row : rows) {
        model_->queue(row);
        devices.push_back(model_->rows()[static_cast<std::size_t>(row)].address);
    }
    const auto now = std::chrono::system_clock::now();
    upgrade::RolloutOptions options;
    options.parallel = parallelSpin->GetValue();
    // A check shows every checked device's plan: nothing holds one back.
    options.canary = check ? 0 : canarySpin->GetValue();
    options.maxFailures = check ? 0 : failureLimitSpin->GetValue();
    options.force = forceBox->GetValue();
    options.dryRun = check;
    options.password = runPassword(password);
    options.workDir = folder->path();
    // The window keeps its files where the command line keeps its step
    // logs, not in whatever folder the menu started it in.
    options.stepLogDir = runFolderFor(now);
    options.versionMemoryDir = upgrade::defaultVersionMemoryDir();
    reportPath_ = options.stepLogDir + "/" + upgrade::defaultReportName(now);
    options.reportPath = reportPath_;
    reportField->ChangeValue(local(reportPath_));

    runFolder_ = std::move(folder);
    reporter_ = std::make_unique<RunReporter>(link_);
    run_ = std::make_unique<upgrade::Rollout>(std::move(devices), options, *reporter_);
    activity_ = check ? Activity::Checking : Activity::Upgrading;
    runChecks_ = check;
    runDevices_ = static_cast<int>(rows.size());
    runEnded_ = 0;
    updateControls();
    say(wxString::Format(check ? _("Checking %d devices, %d at a time...")
                               : _("Upgrading %d devices, %d at a time..."),
                         static_cast<int>(rows.size()), options.parallel));
    try {
        runThread_ = std::thread([run = run_.get(), link = link_] {
            const std::vector<upgrade::DeviceReport> reports = run->run();
            link->post([reports](FleetWindow& w) { w.showRunEnd(reports); });
        });
    } catch (const std::system_error&) {
        run_.reset();
        reporter_.reset();
        runFolder_.reset();
        activity_ = Activity::Idle;
        updateControls();
        say(_("The run could not start."));
    }
}

void FleetWindow::showProgress(const upgrade::DeviceAddress& address, const std::string& step,
                               int percent) {
    const int row = model_->find(address);
    if (row >= 0) model_->setProgress(row, step, percent);
}

void FleetWindow::showFinished(const upgrade::DeviceReport& report) {
    const int row = model_->find(report.address);
    if (row >= 0) model_->setReport(row, report);
    if (running() && !closing_) {
        ++runEnded_;
        say(wxString::Format(stopping()   ? _("Stopping: %d of %d devices ended...")
                             : checking() ? _("Checking: %d of %d devices ended...")
                                          : _("Upgrading: %d of %d devices ended..."),
                             runEnded_, runDevices_));
    }
}

void FleetWindow::showRunEnd(const std::vector<upgrade::DeviceReport>& reports) {
    // The thread has posted its last report and is ending.
    if (runThread_.joinable()) runThread_.join();
    run_.reset();
    reporter_.reset();
    runFolder_.reset();
    const bool stopped = stopping();
    activity_ = Activity::Idle;

    std::map<upgrade::Result, int> count;
    for (const upgrade::DeviceReport& report : reports) {
        // Devices a cancelled run never started end only here.
        showFinished(report);
        ++count[report.result];
    }
    wxString summary =
        runChecks_
            ? wxString::Format(_("%d would be upgraded, %d would finish a written upgrade, "
                                 "%d current, %d failed."),
                               count[upgrade::Result::WouldUpgrade],
                               count[upgrade::Result::WouldFinish],
                               count[upgrade::Result::Current], count[upgrade::Result::Failed])
            : wxString::Format(_("%d upgraded, %d current, %d failed."),
                               count[upgrade::Result::Upgraded], count[upgrade::Result::Current],
                               count[upgrade::Result::Failed]);
    if (stopped) {
        summary = (runChecks_ ? _("Check stopped: ") : _("Run stopped: ")) + summary;
    } else if (runChecks_) {
        summary = _("Check: ") + summary;
    }
    if (wxFileName::FileExists(reportPath_)) {
        say(summary + wxString::Format(_(" Report: %s"), local(reportPath_)));
    } else {
        say(summary +
            wxString::Format(_(" The report could not be written to %s"), local(reportPath_)));
    }
    updateControls();
    if (closing_) Close();
}

// ---------------------------------------------------------------------------
// Saving the results

void FleetWindow::onSaveReport(wxCommandEvent&) {
    bool anyResult = false;
    for (const DeviceRow& row : model_->rows()) anyResult = anyResult || row.report.has_value();
    if (!anyResult) {
        say(_("No results to save yet."));
        return;
    }
    wxFileDialog dialog(this, _("Save report"), wxGetCwd(),
                        local(upgrade::defaultReportName(std::chrono::system_clock::now())),
                        _("CSV files (*.csv)|*.csv|All files|*"),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() == wxID_OK) saveReport(dialog.GetPath());
}

int FleetWindow::saveReport(const wxString& path) {
    std::vector<upgrade::DeviceReport> reports;
    for (const DeviceRow& row : model_->rows()) {
        if (row.report) reports.push_back(*row.report);
    }
    if (upgrade::writeCsvReport(path.ToStdString(), reports) != 1) {
        say(wxString::Format(_("The report could not be written to %s"), path));
        return 0;
    }
    say(wxString::Format(_("Report saved: %s"), path));
    return 1;
}

// ---------------------------------------------------------------------------
// Closing

void FleetWindow::onClose(wxCloseEvent& event) {
    if (!event.CanVeto()) {
        // No choice: the destructor cancels the run and waits for it.
        event.Skip();
        return;
    }
    if (activity_ == Activity::Upgrading && !closing_) {
        const int answer = wxMessageBox(
            _("Devices are being upgraded. Stop the run and close the window?"), GetTitle(),
            wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this);
        if (answer != wxYES) {
            event.Veto();
            return;
        }
    }
    if (activity_ != Activity::Idle) {
        // The window goes once the worker has ended (showSearch/showRunEnd
        // close it again); meanwhile it stays responsive.
        closing_ = true;
        if (run_) run_->cancel();
        updateControls();
        say(searching() ? _("Waiting for the search to end...") : _("Stopping the run..."));
        event.Veto();
        return;
    }
    link_->detach();
    event.Skip();  // the frame's own handling destroys it
}

}  // namespace fleet
