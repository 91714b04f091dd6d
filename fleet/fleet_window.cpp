/*
 * Runs the fleet window: the device table is filled by search, typing, a file or the saved list,
 * the ticked rows go to an upgrade::Rollout, and its reports come back into the rows. The search
 * and the run each have a worker thread, which hands its results over as closures posted through
 * the WindowLink. Progress takes a side path: RunReporter merges it under a mutex, and
 * flushProgress takes it out. activity_ admits one search or run at a time; with closing_ set,
 * showSearch or showRunEnd joins its thread, returns to Idle and closes the window again. Reports
 * find their row by address, because indexes move when devices are added.
 */
#include "fleet/fleet_window.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "discovery/search.h"
#include "fleet/address_list.h"
#include "settings/settings.h"
#include "text/device_text.h"
#include "upgrade/reasons.h"

namespace fleet {

// The first non-empty source wins: the typed text, then $QUELVARD_PASSWORD, then the factory
// password. A variable that is set but empty counts as not set. The hint of passwordField is
// chosen by the same test, so change both together.
std::string runPassword(const std::string& typed) {
    if (!typed.empty()) return typed;
    const char* given = std::getenv("QUELVARD_PASSWORD");
    return given != nullptr && *given != '\0' ? given : quelvard::factoryPassword();
}

// startRun takes an empty result to mean that there is no folder for step logs, and then queues
// the rows with an empty step log path.
std::string runFolderFor(std::chrono::system_clock::time_point at) {
    return upgrade::makeRunFolder(at);
}

// With a version memory folder of /x/before, for instance, this gives /x/fleet-devices.txt.
// storeList and loadSavedList both take the path from here, so they agree on it.
std::string savedListPath() {
    // The engine's state folder holds "before"; the list goes beside it.
    return (std::filesystem::path(upgrade::defaultVersionMemoryDir()).parent_path() /
            "fleet-devices.txt")
        .string();
}

// Gives at most the last `limit` bytes of the log, in whole lines. For a log of 70000 bytes and a
// limit of 65536, reading starts at 4464; if the first newline read is at index 10, the text
// starts at index 11 and the note says that 4475 bytes are left out. A failure comes back as text
// too, so the caller can show the result as it is.
wxString stepLogTail(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return _("(the step log cannot be read)");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg gives -1 on failure, and a negative size must not reach the buffer's length below.
    if (size < 0) return _("(the step log cannot be read)");
    const std::streamoff from = size > static_cast<std::streamoff>(limit)
                                    ? size - static_cast<std::streamoff>(limit)
                                    : 0;
    in.seekg(from);
    std::string bytes(static_cast<std::size_t>(size - from), '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    // The size was taken before the read, and a running device's log can change in between. What
    // the read did not deliver is cut off here, so no zero bytes are shown as text.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    wxString shown;
    std::size_t at = 0;
    if (from > 0) {
        // Only whole lines: the first one read is most likely cut.
        const std::size_t newline = bytes.find('\n');
        // With no newline in the part read, all of it belongs to one cut line: the loop below does
        // not run and the note is the whole result.
        at = newline == std::string::npos ? bytes.size() : newline + 1;
        shown = wxString::Format(_("(the first %lld bytes are left out)\n"),
                                 static_cast<long long>(from + static_cast<std::streamoff>(at)));
    }
    // Our own lines, but they quote what devices sent.
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos) end = bytes.size();
        // Each line is escaped without its newline, which is added again below, so the log's own
        // line breaks remain line breaks in the pane.
        shown += wxString::FromUTF8(text::escaped(std::string_view(bytes).substr(at, end - at)));
        shown += "\n";
        // After a last line without a newline this is one past the size, which ends the loop just
        // as well.
        at = end + 1;
    }
    return shown;
}

// The run's reports, forwarded to the window.
class RunReporter : public upgrade::RolloutObserver {
public:
    // The reporter keeps the link and not the window, so a report that comes while the window goes
    // away meets a detached link instead of a dead pointer.
    explicit RunReporter(std::shared_ptr<WindowLink<FleetWindow>> link) : link_(std::move(link)) {}

    // Kept, and merged with the device's earlier ones until the window takes
    // them (takeProgress): at most one flush is posted per kProgressFlushMs,
    // so many devices' reports cannot flood the window's event queue. What
    // comes after the last post waits for the window's flush timer.
    void progress(const upgrade::DeviceAddress& address, upgrade::Phase phase,
                  const std::string& step, int percent) override {
        // Guards pending_, reports_, posted_ and lastPost_ against takeProgress, which the window
        // calls. The mutex is still held at the post below, so post must queue the closure and not
        // run it on the spot: flushProgress calls takeProgress, which locks the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        Progress& last = pending_[address.text()];
        // A device's first report since the last take makes a new entry, whose phase starts at the
        // enum's zero value; later reports overwrite the address, step and percentage in place.
        last.address = address;
        // Phases only go forward; the furthest one is what a stop must know.
        last.phase = std::max(last.phase, phase);
        last.step = step;
        last.percent = percent;
        // Counts reports and not devices: five reports from one device leave one entry in pending_
        // and add five here.
        ++reports_;
        const auto now = std::chrono::steady_clock::now();
        // Two conditions hold a post back: one still on its way, and one sent too recently. If the
        // interval were 100 ms, reports at 0, 30 and 60 ms would give one post, at 0; those that
        // come after its flush wait in pending_ for the timer. lastPost_ starts at the clock's
        // epoch, so a run's first report normally posts at once.
        if (!posted_ && now - lastPost_ >= std::chrono::milliseconds(kProgressFlushMs)) {
            posted_ = true;
            lastPost_ = now;
            link_->post([](FleetWindow& w) { w.flushProgress(); });
        }
    }
    void verified(const upgrade::DeviceAddress& address, upgrade::Generation,
                  const std::string& before, bool factoryPassword) override {
        // The closure runs later, when the engine's references may no longer hold, so it captures
        // copies. Verification comes singly and is not merged as progress is.
        link_->post([address, before, factoryPassword](FleetWindow& w) {
            w.showVerified(address, before, factoryPassword);
        });
    }
    // A device's last progress can still wait in pending_ when this post is handled, so a report
    // may overtake it. showRunEnd flushes first and then applies the reports again, which leaves
    // the result as the last word.
    void deviceEnded(const upgrade::DeviceReport& report) override {
        link_->post([report](FleetWindow& w) { w.showFinished(report); });
    }

    struct Progress {
        upgrade::DeviceAddress address;
        upgrade::Phase phase{};
        std::string step;
        int percent = 0;
    };
    // The last report of each device since the last call, and how many
    // reports came.
    std::vector<Progress> takeProgress(long* reports) {
        // Moves the merged entries out while the reporter is locked, so a report lands either in
        // this batch or in the next, not in both. The entries come in the order of their address
        // text, not of their arrival.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Progress> out;
        out.reserve(pending_.size());
        for (auto& entry : pending_) out.push_back(std::move(entry.second));
        pending_.clear();
        // Lets the next report post again. If the timer got here before the posted flush did, that
        // flush finds what has come since, perhaps nothing, and does no harm.
        posted_ = false;
        *reports = reports_;
        reports_ = 0;
        return out;
    }

private:
    std::shared_ptr<WindowLink<FleetWindow>> link_;
    std::mutex mutex_;
    std::map<std::string, Progress> pending_;  // by address text
    long reports_ = 0;
    bool posted_ = false;  // a flush is on its way to the window
    std::chrono::steady_clock::time_point lastPost_;
};


namespace {

// Text made by this program or its engine goes through local(), in the locale's encoding. Bytes
// that a device sent go through shown(), which escapes them before they reach a control. Keep the
// two apart when adding a line to the pane.
wxString local(const std::string& text) { return wxString(text.c_str(), wxConvLocal); }
wxString shown(const std::string& text) { return wxString::FromUTF8(text::escaped(text)); }

// Room a column header needs beside its text (the header button's padding
// and edges, with some to spare).
constexpr int kHeaderPadding = 28;

// Result's width: room for a reason's first words; the detail pane has all of it.
constexpr int kResultWidth = 420;

// How much of a step log the detail pane shows: its end, where the run stopped.
constexpr std::size_t kStepLogShown = 64 * 1024;

// A column wide enough for its content and for its whole header, measured
// in the bold face some themes give headers.
int columnWidth(const wxWindow& table, const wxString& title, int content) {
    // With a content width of 60 and a title that measures 45 in bold, the column gets max(60, 45
    // + 28) = 73 pixels; with a content width of 140 it stays at 140.
    const wxFont bold = table.GetFont().Bold();
    int width = 0, height = 0;
    table.GetTextExtent(title, &width, &height, nullptr, nullptr, &bold);
    return std::max(content, width + kHeaderPadding);
}

// Ids of the table's context menu.
enum { kCopyAddressId = wxID_HIGHEST + 1, kToggleTickId, kShowDetailId };

}  // namespace

// Builds the controls, then binds the handlers, then runs the update methods, which reach into
// nearly all the controls and so must come last. Tab visits the controls in the order they are
// created, so moving a creation also moves the control's place in that order.
FleetWindow::FleetWindow(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, _("Quelvard fleet upgrade"), wxDefaultPosition, wxSize(1280, 720)),
      model_(new DeviceTableModel),
      link_(std::make_shared<WindowLink<FleetWindow>>(this)),
      flushTimer_(this) {
    // A smaller screen gets a window that fits it.
    const wxRect screen = wxGetClientDisplayRect();
    // On a screen with 1024 by 768 usable pixels, the 1280 by 720 asked for becomes 1024 by 720.
    SetSize(std::min(GetSize().x, screen.width), std::min(GetSize().y, screen.height));

    auto* top = new wxBoxSizer(wxHORIZONTAL);
    searchButton = new wxButton(this, wxID_ANY, _("&Search"));
    searchButton->SetName("searchButton");
    top->Add(searchButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    top->AddSpacer(20);
    top->Add(new wxStaticText(this, wxID_ANY, _("Address:")), 0,
             wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // Without wxTE_PROCESS_ENTER the field would not send the wxEVT_TEXT_ENTER that is bound to
    // onAdd below.
    addressField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                  wxSize(180, -1), wxTE_PROCESS_ENTER);
    addressField->SetName("addressField");
    addressField->SetHint("A.B.C.D or A.B.C.D:PORT, ...");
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
    // Names the source that runPassword would fall back to. The hint is set once, while startRun
    // asks for the password anew at each run.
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

    // wxCHK_3STATE alone lets the program show the undetermined state but does not let a click
    // choose it; updateTickAll sets it when some of the rows are ticked.
    tickAllBox = new wxCheckBox(this, wxID_ANY, _("Tick a&ll"), wxDefaultPosition, wxDefaultSize,
                                wxCHK_3STATE);
    tickAllBox->SetName("tickAllBox");
    failedOnlyBox = new wxCheckBox(this, wxID_ANY, _("&Failed only"));
    failedOnlyBox->SetName("failedOnlyBox");
    failedOnlyBox->SetToolTip(_("Show only the devices whose last result was a failure or an "
                                "interruption: those that need another run."));

    // How a run stops itself, and whether current devices are upgraded again.
    auto* rollout = new wxBoxSizer(wxHORIZONTAL);
    rollout->Add(tickAllBox, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rollout->AddSpacer(10);
    rollout->Add(failedOnlyBox, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rollout->AddStretchSpacer();
    rollout->Add(new wxStaticText(this, wxID_ANY, _("Canary devices first:")), 0,
                 wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // 0 is none; above it, the command line's range of these settings.
    const upgrade::Range devices = upgrade::kDeviceCountRange;
    // The lower bound is the range's fallback and not its min, so that "none" can be chosen here
    // and in the failure limit below.
    canarySpin = new wxSpinCtrl(this, wxID_ANY, "0", wxDefaultPosition, wxDefaultSize,
                                wxSP_ARROW_KEYS, devices.fallback, devices.max, devices.fallback);
    canarySpin->SetName("canarySpin");
    canarySpin->SetToolTip(_("The first ticked devices are upgraded first; the others start "
                             "only if every one of them succeeds. 0: no canary."));
    rollout->Add(canarySpin, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    rollout->AddSpacer(10);
    rollout->Add(new wxStaticText(this, wxID_ANY, _("Stop after failures:")), 0,
                 wxALL | wxALIGN_CENTER_VERTICAL, 5);
    failureLimitSpin = new wxSpinCtrl(this, wxID_ANY, "0", wxDefaultPosition, wxDefaultSize,
                                      wxSP_ARROW_KEYS, devices.fallback, devices.max,
                                      devices.fallback);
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
                                     wxDV_ROW_LINES | wxDV_VERT_RULES | wxDV_MULTIPLE);
    deviceTable->SetName("deviceTable");
    // The last session's rows, before the control shows any: one reset, not a
    // notification per row.
    loadSavedList();
    deviceTable->AssociateModel(model_.get());
    // An activatable cell can be changed by a click; the model takes the tick, and onRowEdited
    // then brings the counts in the buttons up to date.
    deviceTable->AppendToggleColumn(wxEmptyString, DeviceTableModel::kChecked,
                                    wxDATAVIEW_CELL_ACTIVATABLE, 40);
    // Widths for the content expected; a header is never cut. Address and
    // Result come first, so that both show on a 1024-pixel screen; a header
    // click sorts by that column.
    const int flags = wxDATAVIEW_COL_RESIZABLE | wxDATAVIEW_COL_SORTABLE;
    // Returns the column so that the reply columns can be kept in replyColumns_ and hidden later
    // by updateColumns.
    const auto text = [&](const wxString& title, DeviceTableModel::Column column, int content) {
        return deviceTable->AppendTextColumn(title, column, wxDATAVIEW_CELL_INERT,
                                             columnWidth(*deviceTable, title, content),
                                             wxALIGN_NOT, flags);
    };
    text(_("Address"), DeviceTableModel::kAddress, 140);
    text(_("Result"), DeviceTableModel::kResult, kResultWidth);
    text(_("Step"), DeviceTableModel::kStep, 150);
    deviceTable->AppendProgressColumn(_("Progress"), DeviceTableModel::kProgress,
                                      wxDATAVIEW_CELL_INERT,
                                      columnWidth(*deviceTable, _("Progress"), 100), wxALIGN_CENTER,
                                      flags);
    text(_("Firmware"), DeviceTableModel::kFirmware, 230);
    // What a search's reply said: shown once a search filled a row.
    replyColumns_ = {text(_("Description"), DeviceTableModel::kDescription, 140),
                     text(_("Model"), DeviceTableModel::kModel, 60),
                     text(_("Panel Version"), DeviceTableModel::kPanelVersion, 90),
                     text(_("Quelvard Version"), DeviceTableModel::kVersion, 110)};

    // The selected row's whole story. The table's Result cell is cut at the
    // column's edge; the pane shows all of it, its lines wrapped (GTK's table
    // has no tooltip per cell). No hint: a multi-line control's hint is grey
    // text that a later ChangeValue would keep grey.
    detailPane = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(-1, 150),
                                wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    detailPane->SetName("detailPane");

    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    // The zeros in these labels last until updateControls puts in the real counts.
    dryRunButton = new wxButton(this, wxID_ANY, _("&Dry run (0)"));
    dryRunButton->SetName("dryRunButton");
    dryRunButton->SetToolTip(_("Verify the ticked devices and show what an upgrade would do. "
                               "Nothing is stored on them."));
    upgradeButton = new wxButton(this, wxID_ANY, _("&Upgrade ticked (0)"));
    upgradeButton->SetName("upgradeButton");
    upgradeButton->SetToolTip(_("Upgrade and restart the ticked devices (asks first)."));
    retryButton = new wxButton(this, wxID_ANY, _("&Retry (0)"));
    retryButton->SetName("retryButton");
    retryButton->SetToolTip(_("Run the last kind of run again on the ticked devices whose last "
                              "result was a failure or an interruption."));
    stopButton = new wxButton(this, wxID_ANY, _("St&op"));
    stopButton->SetName("stopButton");
    stopButton->SetToolTip(_("Start no further device; the running ones store nothing more."));
    removeButton = new wxButton(this, wxID_ANY, _("Re&move"));
    removeButton->SetName("removeButton");
    removeButton->SetToolTip(_("Remove the selected devices from the table (Delete)."));
    importButton = new wxButton(this, wxID_ANY, _("&Import list..."));
    importButton->SetName("importButton");
    importButton->SetToolTip(_("Add the addresses of a file: one a line, # for a comment; "
                               "the output of quelvard-cli search will do."));
    saveListButton = new wxButton(this, wxID_ANY, _("Sav&e list..."));
    saveListButton->SetName("saveListButton");
    saveListButton->SetToolTip(_("Write the table's addresses to a file, one a line."));
    saveButton = new wxButton(this, wxID_ANY, _("Sa&ve report"));
    saveButton->SetName("saveButton");
    // Read-only text rather than a label, so that the path can be copied.
    reportField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                 wxDefaultSize, wxTE_READONLY);
    reportField->SetName("reportField");
    bottom->Add(dryRunButton, 0, wxALL, 5);
    bottom->Add(upgradeButton, 0, wxALL, 5);
    bottom->Add(retryButton, 0, wxALL, 5);
    bottom->Add(stopButton, 0, wxALL, 5);
    bottom->AddStretchSpacer();
    // The list's buttons: the top row has no room for them in 1024 pixels.
    bottom->Add(removeButton, 0, wxALL, 5);
    bottom->Add(importButton, 0, wxALL, 5);
    bottom->Add(saveListButton, 0, wxALL, 5);
    bottom->AddSpacer(10);
    bottom->Add(saveButton, 0, wxALL, 5);
    // Its own line, which the status bar's messages never replace.
    summaryText = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    summaryText->SetName("summaryText");
    summaryText->SetFont(summaryText->GetFont().Bold());
    // A row of its own: a report's path is long.
    auto* reportRow = new wxBoxSizer(wxHORIZONTAL);
    reportRow->Add(new wxStaticText(this, wxID_ANY, _("Report:")), 0,
                   wxALL | wxALIGN_CENTER_VERTICAL, 5);
    reportRow->Add(reportField, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(top, 0, wxEXPAND);
    sizer->Add(rollout, 0, wxEXPAND);
    // The table and the detail pane share the height that the other rows leave, 3 to 1 as far as
    // their smallest sizes allow: of 600 pixels the table gets about 450.
    sizer->Add(deviceTable, 3, wxEXPAND | wxALL, 5);
    sizer->Add(detailPane, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);
    sizer->Add(bottom, 0, wxEXPAND);
    sizer->Add(summaryText, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    sizer->Add(reportRow, 0, wxEXPAND);
    SetSizer(sizer);
    // say() writes to this bar, so nothing before this line may call it; loadSavedList, which ran
    // above, keeps silent.
    CreateStatusBar();

    searchButton->Bind(wxEVT_BUTTON, &FleetWindow::onSearch, this);
    addButton->Bind(wxEVT_BUTTON, &FleetWindow::onAdd, this);
    importButton->Bind(wxEVT_BUTTON, &FleetWindow::onImportList, this);
    saveListButton->Bind(wxEVT_BUTTON, &FleetWindow::onSaveList, this);
    removeButton->Bind(wxEVT_BUTTON, &FleetWindow::onRemove, this);
    // The timer has the window as its owner, so its ticks arrive here; startRun starts it, and
    // showRunEnd stops it.
    Bind(wxEVT_TIMER, &FleetWindow::onFlushTimer, this, flushTimer_.GetId());
    addressField->Bind(wxEVT_TEXT_ENTER, &FleetWindow::onAdd, this);
    dryRunButton->Bind(wxEVT_BUTTON, &FleetWindow::onDryRun, this);
    upgradeButton->Bind(wxEVT_BUTTON, &FleetWindow::onUpgradeTicked, this);
    retryButton->Bind(wxEVT_BUTTON, &FleetWindow::onRetry, this);
    stopButton->Bind(wxEVT_BUTTON, &FleetWindow::onStop, this);
    saveButton->Bind(wxEVT_BUTTON, &FleetWindow::onSaveReport, this);
    tickAllBox->Bind(wxEVT_CHECKBOX, &FleetWindow::onTickAll, this);
    failedOnlyBox->Bind(wxEVT_CHECKBOX, &FleetWindow::onFailedOnly, this);
    deviceTable->Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, &FleetWindow::onRowEdited, this);
    deviceTable->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &FleetWindow::onSelectionChanged, this);
    deviceTable->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &FleetWindow::onRowActivated, this);
    deviceTable->Bind(wxEVT_DATAVIEW_ITEM_CONTEXT_MENU, &FleetWindow::onContextMenu, this);
    // Before the table's own keys: Space ticks, Ctrl+C copies.
    deviceTable->Bind(wxEVT_CHAR_HOOK, &FleetWindow::onTableKey, this);
    Bind(wxEVT_CLOSE_WINDOW, &FleetWindow::onClose, this);

    // Saved rows have an address and no reply fields, so this hides the reply columns until a
    // search fills them.
    updateColumns();
    updateControls();
    updateSummary();
    if (model_->rows().empty()) {
        say(_("Search for devices or add their addresses, tick them, then upgrade."));
    } else {
        say(wxString::Format(wxPLURAL("%d device from the last time: tick it, then upgrade.",
                                      "%d devices from the last time: tick them, then upgrade.",
                                      static_cast<int>(model_->rows().size())),
                             static_cast<int>(model_->rows().size())));
    }
    // Typing an address is the first thing to do when a search cannot reach the site.
    addressField->SetFocus();
}

FleetWindow::~FleetWindow() {
    // Normally the workers have ended before the window goes (onClose waits
    // for them); when it is destroyed regardless, the run stores nothing
    // more and both threads are waited for here.
    flushTimer_.Stop();
    // Detached before the join, because the workers can go on posting until they end, and by then
    // the window is half taken down.
    link_->detach();
    if (run_) run_->cancel();
    joinWorkers();
}

// The joins come first: the run's thread works through a bare pointer to *run_, which in turn
// refers to *reporter_ and uses the folder's path. The resets then undo startRun's order of
// creation. With no thread and no run, each step does nothing.
void FleetWindow::joinWorkers() {
    if (searchThread_.joinable()) searchThread_.join();
    if (runThread_.joinable()) runThread_.join();
    run_.reset();
    reporter_.reset();
    runFolder_.reset();
}

// Shows a message and, once, the warning that storeList left behind. A method that changes the
// list must therefore call storeList before say, or the warning turns up with some later message.
void FleetWindow::say(const wxString& text) {
    // A list that could not be kept is said with whatever comes next, which
    // would otherwise replace it at once.
    SetStatusText(listWarning_.empty() ? text : text + " " + listWarning_);
    listWarning_.clear();
}

// The rows that Retry would run: shown, ticked, and with a last result that asks for another run.
// Of five ticked rows with two failures it gives two; a failed row that is not ticked or is hidden
// by the filter stays out.
std::vector<int> FleetWindow::retryRows() const {
    std::vector<int> rows;
    for (int row : model_->tickedShown()) {
        if (model_->rows()[static_cast<std::size_t>(row)].needsAnotherRun()) rows.push_back(row);
    }
    return rows;
}

// Works out each control's state afresh from the rows, activity_ and closing_, so it has to be
// called after a change to any of them. Adding and importing stay possible during a run; the
// settings that startRun reads do not.
void FleetWindow::updateControls() {
    const bool idle = activity_ == Activity::Idle && !closing_;
    bool anyResult = false;
    for (const DeviceRow& row : model_->rows()) anyResult = anyResult || row.report.has_value();
    const int ticked = static_cast<int>(model_->tickedShown().size());
    // Retry repeats the kind of the last run, so before the first one there is nothing to repeat.
    const int retry = lastRun_ == RunKind::None ? 0 : static_cast<int>(retryRows().size());
    // SetLabel only on a change: GTK would redraw the button each time.
    const auto label = [](wxButton* button, const wxString& text) {
        if (button->GetLabel() != text) button->SetLabel(text);
    };
    label(dryRunButton, wxString::Format(_("&Dry run (%d)"), ticked));
    label(upgradeButton, wxString::Format(_("&Upgrade ticked (%d)"), ticked));
    label(retryButton, wxString::Format(_("&Retry (%d)"), retry));
    retryButton->SetToolTip(lastRun_ == RunKind::DryRun
                                ? _("Dry run again of the ticked devices whose last result was a "
                                    "failure.")
                                : _("Upgrade again the ticked devices whose last result was a "
                                    "failure or an interruption (asks first)."));
    searchButton->Enable(idle);
    addressField->Enable(!closing_);
    addButton->Enable(!closing_);
    passwordField->Enable(idle);
    parallelSpin->Enable(idle);
    canarySpin->Enable(idle);
    failureLimitSpin->Enable(idle);
    forceBox->Enable(idle);
    dryRunButton->Enable(idle && ticked > 0);
    upgradeButton->Enable(idle && ticked > 0);
    retryButton->Enable(idle && retry > 0);
    stopButton->Enable((upgrading() || dryRunning()) && !closing_);
    saveButton->Enable(idle && anyResult);
    importButton->Enable(!closing_);
    // Saving the list just reads the addresses, so it is allowed during a run and even while the
    // window waits to close.
    saveListButton->Enable(!model_->rows().empty());
    updateRemove();
    updateTickAll();
    // The counts change the width of the labels, and so the place of the buttons beside them.
    Layout();
}

// Remove is on when at least one selected row is outside the running run, the same test by which
// removeSelected sorts its rows. Outside a run runAddresses_ is empty, so a selected row is
// enough.
void FleetWindow::updateRemove() {
    bool any = false;
    for (int row : selectedRows())
        any = any || runAddresses_.count(model_->rows()[static_cast<std::size_t>(row)].address.text()) == 0;
    removeButton->Enable(any && !closing_);
}

// Both numbers are of the rows shown. Zero ticks is tested first, so an empty table, where 0 == 0,
// shows a clear box and not a ticked one. Setting the state from code sends no checkbox event, so
// onTickAll does not run.
void FleetWindow::updateTickAll() {
    const int ticked = static_cast<int>(model_->tickedShown().size());
    const int rows = static_cast<int>(model_->GetCount());
    tickAllBox->Set3StateValue(ticked == 0      ? wxCHK_UNCHECKED
                               : ticked == rows ? wxCHK_CHECKED
                                                : wxCHK_UNDETERMINED);
    tickAllBox->Enable(rows > 0);
}

void FleetWindow::updateColumns() {
    const bool replies = model_->anyReplyFields();
    for (wxDataViewColumn* column : replyColumns_) {
        // IsHidden() equal to `replies` is the wrong state in both cases: hidden with something to
        // show, or visible with nothing. A column already in its right state is not touched.
        if (column->IsHidden() == replies) column->SetHidden(!replies);
    }
}

// Counts what the rows hold now, so a removed device drops out and a device that failed and was
// then upgraded counts as upgraded alone. The factory password count runs beside the results: a
// device can be in "upgraded" and in the warning as well.
void FleetWindow::updateSummary() {
    // Each device counts once, by its last result, whichever run gave it.
    int upgraded = 0, current = 0, failed = 0, interrupted = 0, notStarted = 0, planned = 0,
        factory = 0;
    for (const DeviceRow& row : model_->rows()) {
        if (!row.report) continue;
        const upgrade::DeviceReport& r = *row.report;
        factory += r.factoryPassword ? 1 : 0;
        switch (r.result) {
            case upgrade::Result::Upgraded: ++upgraded; break;
            case upgrade::Result::Current: ++current; break;
            case upgrade::Result::Interrupted: ++interrupted; break;
            case upgrade::Result::WouldUpgrade:
            case upgrade::Result::WouldFinish: ++planned; break;
            // A device that a run never started is a Failed result with neverStarted set; it is
            // counted apart, so "failed" means that the device was really tried.
            case upgrade::Result::Failed: ++(r.neverStarted ? notStarted : failed); break;
        }
    }
    wxString text;
    if (runs_ == 0) {
        text = _("No run yet.");
    } else {
        text = wxString::Format(wxPLURAL("Since the window opened, %d run. ",
                                         "Since the window opened, %d runs. ", runs_),
                                runs_) +
               wxString::Format(_("Devices: %d upgraded, %d current, %d failed, %d interrupted, "
                                  "%d not started, %d planned (dry run)."),
                                upgraded, current, failed, interrupted, notStarted, planned);
        if (factory > 0) {
            text += wxString::Format(
                wxPLURAL(" Warning: %d device let in only with the factory password.",
                         " Warning: %d devices let in only with the factory password.", factory),
                factory);
        }
    }
    // The label is cut with an ellipsis when the window is narrow, so the tooltip carries the full
    // text and must change along with it.
    if (summaryText->GetLabel() != text) {
        summaryText->SetLabel(text);
        summaryText->SetToolTip(text);
    }
}

// With three of five rows ticked, 3 < 5 ticks them all; with five of five, 5 < 5 is false and
// clears them. Rows that the filter hides keep their ticks.
void FleetWindow::onTickAll(wxCommandEvent&) {
    // Whatever the box shows now: unless every row shown is ticked, a click
    // ticks them all (from "some" too); otherwise it clears them.
    model_->setAllChecked(static_cast<int>(model_->tickedShown().size()) <
                          static_cast<int>(model_->GetCount()));
    updateControls();
}

// The row already holds the new tick when this event comes, so counting again is enough; Skip
// leaves the event to other handlers.
void FleetWindow::onRowEdited(wxDataViewEvent& event) {
    updateControls();
    event.Skip();
}

// ---------------------------------------------------------------------------
// The table: selection, the detail pane, keys, the filter

std::vector<int> FleetWindow::selectedRows() const {
    // The control gives its selected items in no order to rely on; the sort makes copied addresses
    // and the pane's first row follow the table's order. An item that has no table index is left
    // out.
    wxDataViewItemArray items;
    deviceTable->GetSelections(items);
    std::vector<int> rows;
    for (const wxDataViewItem& item : items) {
        const int row = model_->indexOf(item);
        if (row >= 0) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// With several rows selected the pane shows the current one, if it is itself selected. A
// Ctrl+click can leave the current row unselected: with rows 2 and 5 selected and 7 current, the
// pane shows row 2. With nothing selected it is emptied.
void FleetWindow::onSelectionChanged(wxDataViewEvent&) {
    const wxDataViewItem current = deviceTable->GetCurrentItem();
    int row = model_->indexOf(current);
    const std::vector<int> selected = selectedRows();
    if (std::find(selected.begin(), selected.end(), row) == selected.end())
        row = selected.empty() ? -1 : selected.front();
    detailRow_ = row;
    detailPane->ChangeValue(row < 0 ? wxString() : detailText(row));
    updateRemove();
}

void FleetWindow::onRowActivated(wxDataViewEvent& event) {
    showDetail(model_->indexOf(event.GetItem()));
}

// Makes one row the selection and shows its details. An index outside the table empties the pane;
// callers pass -1 for that. A row that the filter hides has no item to select, but its text is
// still shown.
void FleetWindow::showDetail(int row) {
    if (row < 0 || row >= static_cast<int>(model_->rows().size())) {
        detailRow_ = -1;
        detailPane->ChangeValue(wxString());
        return;
    }
    const wxDataViewItem item = model_->itemOf(row);
    if (item.IsOk()) {
        deviceTable->UnselectAll();
        deviceTable->Select(item);
        deviceTable->EnsureVisible(item);
    }
    // Set after the selection calls, so that the pane ends on this row whatever those calls did to
    // detailRow_.
    detailRow_ = row;
    detailPane->ChangeValue(detailText(row));
}

// Builds the text from the row as it is at the call, so the callers must ask again when the row
// changes. at() throws for an index outside the table; showDetail checks the range before it
// calls.
wxString FleetWindow::detailText(int index) const {
    const DeviceRow& row = model_->rows().at(static_cast<std::size_t>(index));
    wxString text = _("Address: ") + local(row.address.text()) + "\n";
    if (!row.report) {
        // Without a report, a row that is not idle is waiting or running, and its step and
        // percentage stand in for the result.
        text += row.state == DeviceRow::State::Idle
                    ? _("Result: none yet\n")
                    : wxString::Format(_("Step: %s (%d%%)\n"), local(row.step), row.percent);
    } else {
        const upgrade::DeviceReport& report = *row.report;
        text += _("Result: ") + DeviceTableModel::resultText(row) + "\n";
        const wxString firmware = DeviceTableModel::firmwareText(row);
        if (!firmware.empty()) text += _("Firmware: ") + firmware + "\n";
        if (report.factoryPassword)
            text += _("Warning: ") + local(upgrade::kFactoryPasswordWarning) + "\n";
        text += wxString::Format(_("Step: %s (%d%%)\n"), local(row.step), row.percent);
        // What was seen came from the device and goes through shown(); the description of its
        // state is our own text.
        if (!report.evidence.empty()) {
            text += _("Evidence:\n");
            for (const upgrade::Evidence& e : report.evidence)
                text += "  " + local(upgrade::describe(e.state)) + ": " + shown(e.seen) + "\n";
        }
    }
    if (!row.description.empty() || !row.model.empty())
        text += _("Search reply: ") + shown(row.description) + ", " + shown(row.model) + ", " +
                shown(row.version) + ", " + shown(row.panelVersion) + "\n";
    // The log is read from disk each time the text is built, so a device that is still running
    // shows its log as far as it is written.
    if (!row.stepLog.empty()) {
        text += _("Step log: ") + local(row.stepLog) + "\n";
        text += stepLogTail(row.stepLog, kStepLogShown);
    }
    return text;
}

// Puts the selected addresses on the clipboard, one a line with no newline at the end. With
// nothing selected the clipboard keeps what it has. The text is returned even when the clipboard
// could not be opened.
wxString FleetWindow::copyAddresses() {
    wxString text;
    for (int row : selectedRows()) {
        if (!text.empty()) text += "\n";
        text += local(model_->rows()[static_cast<std::size_t>(row)].address.text());
    }
    if (text.empty()) return text;
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(text));  // the clipboard owns it
        wxTheClipboard->Close();
        say(wxString::Format(_("Copied: %s"), text));
    } else {
        say(_("The clipboard cannot be opened."));
    }
    return text;
}

// If one of three selected rows is ticked, the first call ticks all three and the next one clears
// them, so a mixed selection becomes uniform before anything is cleared.
void FleetWindow::toggleSelectedTicks() {
    const std::vector<int> rows = selectedRows();
    if (rows.empty()) return;
    const bool all = std::all_of(rows.begin(), rows.end(), [this](int r) {
        return model_->rows()[static_cast<std::size_t>(r)].checked;
    });
    for (int row : rows) model_->setChecked(row, !all);
    updateControls();
}

void FleetWindow::onTableKey(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_SPACE && event.GetModifiers() == wxMOD_NONE) {
        toggleSelectedTicks();
    } else if ((event.GetKeyCode() == 'C' || event.GetKeyCode() == 'c') &&
               event.GetModifiers() == wxMOD_CONTROL) {
        copyAddresses();
    } else if (event.GetKeyCode() == WXK_DELETE && event.GetModifiers() == wxMOD_NONE) {
        removeSelected();
    } else {
        // The keys handled above stop here. The rest must be skipped, or the table would lose its
        // arrow keys, and the window its Tab and the buttons' mnemonics.
        event.Skip();
    }
}

void FleetWindow::onContextMenu(wxDataViewEvent& event) {
    const int row = model_->indexOf(event.GetItem());
    if (row < 0) return;
    // A right click on a row outside the selection acts on that row alone.
    const std::vector<int> selected = selectedRows();
    if (std::find(selected.begin(), selected.end(), row) == selected.end()) showDetail(row);
    wxMenu menu;
    // The key named after the tab is for the reader; in the table it is onTableKey that acts on
    // it.
    menu.Append(kCopyAddressId, _("&Copy address\tCtrl+C"));
    menu.Append(kToggleTickId, _("&Tick or untick\tSpace"));
    menu.Append(kShowDetailId, _("Show &details"));
    // Waits until the menu closes. If it is dismissed, the value matches none of the ids and
    // nothing is done.
    const int chosen = GetPopupMenuSelectionFromUser(menu);
    if (chosen == kCopyAddressId) copyAddresses();
    else if (chosen == kToggleTickId) toggleSelectedTicks();
    else if (chosen == kShowDetailId) showDetail(row);
}

void FleetWindow::onFailedOnly(wxCommandEvent&) {
    model_->setFailedOnly(failedOnlyBox->GetValue());
    refilter();
}

// Applies the filter again and carries the selection over. Table indexes outlast a refilter but
// the control's items do not, so the selection is kept as indexes and turned into new items
// afterwards. Rows now hidden have no item and drop out.
void FleetWindow::refilter() {
    const int keep = detailRow_;
    const std::vector<int> selected = selectedRows();
    if (model_->refilter()) {
        // The control's items were made again: the selection goes with them.
        for (int row : selected) {
            const wxDataViewItem item = model_->itemOf(row);
            if (item.IsOk()) deviceTable->Select(item);
        }
        // The selection was restored first; if the pane's row is now hidden, the pane is emptied
        // rather than left describing a row that cannot be seen.
        if (keep >= 0 && !model_->shown(keep)) showDetail(-1);
    }
    updateControls();
}

// ---------------------------------------------------------------------------
// Search

void FleetWindow::onSearch(wxCommandEvent&) {
    // The button is off in these states, but the test here is what keeps the rule of one worker at
    // a time.
    if (activity_ != Activity::Idle || closing_) return;
    activity_ = Activity::Searching;
    updateControls();
    say(_("Searching..."));
    try {
        // The thread works with the link and its own record list, not with the window. The shared
        // pointer lets the posted closure keep the list alive after the thread's function has
        // returned.
        searchThread_ = std::thread([link = link_] {
            auto records = std::make_shared<discovery::DeviceList>();
            const int result = discovery::searchDevices(discovery::kHelloSearch, *records);
            link->post([result, records](FleetWindow& w) { w.showSearch(result, *records); });
        });
    } catch (const std::system_error&) {
        // std::thread throws when the system cannot give it a thread. No showSearch will follow in
        // that case, so the window is set back to Idle here.
        activity_ = Activity::Idle;
        updateControls();
        say(_("The search could not start."));
    }
}

// The window's end of a search, called through the link with the thread's result, where 1 means
// that the search ran. Five answers from two new and three known devices give "5 devices answered,
// 2 new".
void FleetWindow::showSearch(int result, const discovery::DeviceList& records) {
    // The worker has nothing left to do after its post, so this wait is short. It is needed:
    // assigning a new thread to one that is still joinable ends the program.
    if (searchThread_.joinable()) searchThread_.join();
    activity_ = Activity::Idle;
    if (result == 1) {
        const std::size_t answered = discovery::countRecords(records);
        const int added = model_->merge(records);
        // The saved list holds addresses alone, so new reply fields for known devices are no
        // reason to write it.
        if (added > 0) storeList();
        updateColumns();
        refilter();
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
    // onClose turned an earlier close away because the search was running; activity_ is Idle now,
    // so this one goes through.
    if (closing_) Close();
}

// ---------------------------------------------------------------------------
// Adding by hand

namespace {

// The whole file, read up to `limit` bytes; *tooLong when it goes on
// beyond them. 1 when it could be read.
int readBounded(const std::string& path, std::size_t limit, std::string* text, bool* tooLong) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    // One byte more than the limit tells a full file from one that is too long. With a limit of
    // 10, a file of 10 bytes delivers 10 and is taken whole; a longer one delivers 11, sets
    // *tooLong and is cut back to 10.
    std::string bytes(limit + 1, '\0');
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    // Reaching the end of the file sets the stream's eof and fail bits, which is the usual case
    // here; just bad() means that the reading itself failed.
    if (in.bad()) return 0;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    *tooLong = bytes.size() > limit;
    if (*tooLong) bytes.resize(limit);
    *text = std::move(bytes);
    return 1;
}

// Writes a new file beside `path` and renames it over it, so that a crash
// leaves the old file or the new one, never half of one. 1 when done.
int writeAtomically(const std::string& path, const std::string& text) {
    // The temporary file gets its name from mkstemp, which fills in the X's, and lies in the same
    // folder as `path`, so the rename stays within one file system and can replace the old file in
    // one step.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) return 0;
    // mkstemp makes a file that its owner alone can read; the list gets the usual rights of a text
    // file instead.
    bool ok = ::fchmod(fd, 0644) == 0;
    // write may take fewer bytes than it was given, so `at` moves on by what it took: of 1000
    // bytes with 600 written, the next call starts at 600. A call interrupted by a signal is made
    // again; another error, or zero bytes, ends the loop with `ok` false.
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    // The data goes to disk before the rename gives it the real name; the other way round, a crash
    // could leave an empty file under that name. fsync and close stand before `&& ok`, so they run
    // after a failed write too and the descriptor is not leaked.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The rename is tried when all went well so far; otherwise `path` keeps its old content and
    // the temporary file is removed below.
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok ? 1 : 0;
}

}  // namespace

// Returns how many addresses were new. A known address is passed over and its row keeps its tick,
// whatever `ticked` says. The callers take the difference to the list's length as "already in the
// table". Nothing is saved here; that is left to the caller.
int FleetWindow::addRows(const std::vector<upgrade::DeviceAddress>& addresses, bool ticked) {
    int added = 0;
    for (const upgrade::DeviceAddress& address : addresses) {
        const int row = model_->add(address);
        if (row < 0) continue;
        // The index is good until the next add, which may put a row in front of this one, so the
        // tick is set at once.
        if (ticked) model_->setChecked(row, true);
        ++added;
    }
    return added;
}

void FleetWindow::loadSavedList() {
    std::string text;
    bool tooLong = false;
    if (readBounded(savedListPath(), kAddressListBytes, &text, &tooLong) != 1) return;
    // A damaged file loses its bad lines, never the window.
    if (tooLong) text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n'));
    // Not ticked: a list from an earlier day is not a decision to upgrade.
    addRows(parseAddressList(text).addresses, false);
}

// Writes the addresses of all rows, hidden ones included, as a whole new file. The outcome is left
// in listWarning_, which is empty after a success, for the next say().
void FleetWindow::storeList() {
    std::vector<upgrade::DeviceAddress> addresses;
    for (const DeviceRow& row : model_->rows()) addresses.push_back(row.address);
    const std::string path = savedListPath();
    std::error_code ignored;
    // An error is not looked at here: if the folder is really missing, writeAtomically cannot make
    // its file and the warning below is set.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    listWarning_ = writeAtomically(path, addressListText(addresses)) == 1
                       ? wxString()
                       : wxString::Format(_("The device list could not be kept in %s."),
                                          local(path));
}

// Takes what was typed, one address or several. Returns 1 when at least one row was added and 0
// otherwise; onAdd clears the field on 1, so text that was refused stays there to be corrected.
// One bad entry refuses the whole input.
int FleetWindow::addAddress(const wxString& text) {
    const AddressList list = parseAddressList(std::string(text.utf8_str()));
    // Empty input has no problems and no addresses, so it is turned away here too, with the typed
    // text quoted in place of the parser's entries.
    if (!list.problems.empty() || list.addresses.empty()) {
        wxString typed = text;
        typed.Trim(true).Trim(false);
        wxString named;
        // Names three bad entries at most, to keep the status bar readable: five of them give "a",
        // "b", "c" and 2 more.
        for (std::size_t i = 0; i < list.problems.size() && i < 3; ++i)
            named += (named.empty() ? "\"" : ", \"") + wxString::FromUTF8(list.problems[i].text) + "\"";
        if (list.problems.size() > 3)
            named += wxString::Format(_(" and %d more"), static_cast<int>(list.problems.size() - 3));
        say(list.problems.empty()
                ? wxString::Format(_("Not an address: \"%s\" (A.B.C.D or A.B.C.D:PORT)."), typed)
                : wxString::Format(_("Not an address: %s (A.B.C.D or A.B.C.D:PORT)."),
                                   named));
        return 0;
    }
    if (list.tooMany) {
        say(wxString::Format(_("More than %d addresses: nothing was added."),
                             static_cast<int>(kAddressListEntries)));
        return 0;
    }
    // A device typed in is meant to be upgraded.
    const int added = addRows(list.addresses, true);
    // Of four addresses with three added, one was known.
    const int known = static_cast<int>(list.addresses.size()) - added;
    if (added > 0) storeList();
    updateControls();
    if (list.addresses.size() == 1) {
        const upgrade::DeviceAddress& address = list.addresses.front();
        if (added == 0) {
            say(wxString::Format(_("%s is already in the table."), local(address.text())));
            return 0;
        }
        // A new row has no result yet, so with "Failed only" set it does not show; the message
        // says so, or the device would seem not to have been added.
        say(model_->shown(model_->find(address))
                ? wxString::Format(_("Added %s."), local(address.text()))
                : wxString::Format(_("Added %s (hidden by \"Failed only\")."),
                                   local(address.text())));
        return 1;
    }
    if (added == 0) {
        say(_("Every one of these addresses is already in the table."));
        return 0;
    }
    say(known == 0 ? wxString::Format(_("Added %d devices."), added)
                   : wxString::Format(_("Added %d devices; %d already in the table."), added,
                                      known));
    return 1;
}

void FleetWindow::onImportList(wxCommandEvent&) {
    wxFileDialog dialog(this, _("Import list"), wxGetCwd(), wxEmptyString,
                        _("Text files (*.txt)|*.txt|All files|*"),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() == wxID_OK) importList(dialog.GetPath());
}

// Returns 1 when the file was acceptable, even if it had no address or none that was new, and 0
// when it was refused. That differs from addAddress, where 0 can also mean that all was known
// already.
int FleetWindow::importList(const wxString& path) {
    std::string text;
    bool tooLong = false;
    if (readBounded(std::string(path.fn_str()), kAddressListBytes, &text, &tooLong) != 1) {
        say(wxString::Format(_("%s cannot be read."), path));
        return 0;
    }
    // A file that is too long is refused here, where loadSavedList would cut it: the user can mend
    // the file, and a silent cut would lose devices unnoticed.
    if (tooLong) {
        say(wxString::Format(_("Nothing imported: %s is longer than %d KB."), path,
                             static_cast<int>(kAddressListBytes / 1024)));
        return 0;
    }
    const AddressList list = parseAddressList(text);
    // All or nothing: half a list would be harder to mend than none.
    if (!list.problems.empty()) {
        say(wxString::Format(_("Nothing imported from %s: not an address at %s."), path,
                             wxString::FromUTF8(describeProblems(list))));
        return 0;
    }
    if (list.tooMany) {
        say(wxString::Format(_("Nothing imported: %s holds more than %d addresses."), path,
                             static_cast<int>(kAddressListEntries)));
        return 0;
    }
    if (list.addresses.empty()) {
        say(wxString::Format(_("No address in %s."), path));
        return 1;
    }
    // Imported devices are ticked, as typed ones are; those already in the table keep the tick
    // they had.
    const int added = addRows(list.addresses, true);
    const int known = static_cast<int>(list.addresses.size()) - added;
    if (added > 0) storeList();
    updateControls();
    say(known == 0 ? wxString::Format(_("Imported %d devices from %s."), added, path)
                   : wxString::Format(_("Imported %d devices from %s; %d already in the table."),
                                      added, path, known));
    return 1;
}

void FleetWindow::onSaveList(wxCommandEvent&) {
    wxFileDialog dialog(this, _("Save list"), wxGetCwd(), "devices.txt",
                        _("Text files (*.txt)|*.txt|All files|*"),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() == wxID_OK) saveList(dialog.GetPath());
}

// Writes all rows in the table's order, hidden and unticked ones too, in the same form as the
// saved list, so importList can read the file back.
int FleetWindow::saveList(const wxString& path) {
    std::vector<upgrade::DeviceAddress> addresses;
    for (const DeviceRow& row : model_->rows()) addresses.push_back(row.address);
    if (writeAtomically(std::string(path.fn_str()), addressListText(addresses)) != 1) {
        say(wxString::Format(_("The list could not be written to %s"), path));
        return 0;
    }
    say(wxString::Format(_("List of %d devices saved: %s"), static_cast<int>(addresses.size()),
                         path));
    return 1;
}

void FleetWindow::onRemove(wxCommandEvent&) { removeSelected(); }

// Both the button and the Delete key end here. Returns the number of rows removed, 0 when there
// was nothing to remove.
int FleetWindow::removeSelected() {
    if (closing_) return 0;
    std::vector<int> gone;
    // With rows 2, 4 and 5 selected and row 4 in the run, `gone` becomes 2 and 5 and `kept` 1, and
    // the message tells both numbers.
    int kept = 0;
    for (int row : selectedRows()) {
        // A running run reports by address; its rows stay until it ends.
        if (runAddresses_.count(model_->rows()[static_cast<std::size_t>(row)].address.text()) > 0)
            ++kept;
        else
            gone.push_back(row);
    }
    if (gone.empty()) {
        if (kept > 0) say(_("Devices in the running run cannot be removed."));
        return 0;
    }
    // Indexes move: the pane shows nothing rather than another row.
    showDetail(-1);
    // All indexes go in one call: taking the rows out one at a time would shift the indexes still
    // to come.
    model_->remove(gone);
    storeList();
    updateControls();
    const int removed = static_cast<int>(gone.size());
    say(kept == 0 ? wxString::Format(wxPLURAL("Removed %d device.", "Removed %d devices.", removed),
                                     removed)
                  : wxString::Format(_("Removed %d devices; %d in the running run kept."), removed,
                                     kept));
    return removed;
}

// Serves the Add button and Enter in the field alike.
void FleetWindow::onAdd(wxCommandEvent&) {
    if (addAddress(addressField->GetValue()) == 1) addressField->Clear();
}

// ---------------------------------------------------------------------------
// Upgrading

bool FleetWindow::confirmUpgrade(int devices) {
    // "No" is the default button, so a stray Enter does not start an upgrade.
    wxMessageDialog ask(
        this,
        wxString::Format(wxPLURAL("Upgrade and restart %d device?", "Upgrade and restart %d devices?",
                                  devices),
                         devices),
        GetTitle(), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
    ask.SetExtendedMessage(
        _("Each gets the firmware of its generation, writes it and is restarted; it must not be "
          "switched off until its row has ended."));
    // This changes the words on the buttons and not their ids: "Upgrade and restart" still answers
    // wxID_YES.
    ask.SetYesNoLabels(_("&Upgrade and restart"), _("&Cancel"));
    return ask.ShowModal() == wxID_YES;
}

// A dry run stores nothing on the devices, so it starts without the question that onUpgradeTicked
// asks.
void FleetWindow::onDryRun(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    const std::vector<int> rows = model_->tickedShown();
    if (rows.empty()) {
        say(_("Tick the devices to look at first."));
        return;
    }
    startRun(rows, true);
}

void FleetWindow::onUpgradeTicked(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    const std::vector<int> rows = model_->tickedShown();
    if (rows.empty()) {
        say(_("Tick the devices to upgrade first."));
        return;
    }
    if (!confirmUpgrade(static_cast<int>(rows.size()))) {
        say(_("Nothing was started."));
        return;
    }
    startRun(rows, false);
}

void FleetWindow::onRetry(wxCommandEvent&) {
    if (activity_ != Activity::Idle || closing_) return;
    const std::vector<int> rows = retryRows();
    // The button is off in this case; the test keeps the rule even if the event comes by another
    // way.
    if (lastRun_ == RunKind::None || rows.empty()) {
        say(_("No ticked device needs another run."));
        return;
    }
    // The same kind of run again: a dry run stays a dry run.
    const bool dryRun = lastRun_ == RunKind::DryRun;
    if (!dryRun && !confirmUpgrade(static_cast<int>(rows.size()))) {
        say(_("Nothing was started."));
        return;
    }
    startRun(rows, dryRun);
}

void FleetWindow::onStop(wxCommandEvent&) {
    // What a signal does to the command line: the table stays, devices not
    // started end "not started: cancelled" when the run ends.
    if ((!upgrading() && !dryRunning()) || closing_) return;
    // This is just a request: the thread goes on until the engine has wound up, and showRunEnd
    // then joins it and sets Idle. run_ exists here, because startRun makes it before it sets the
    // activity that the test above asks for.
    activity_ = Activity::Stopping;
    run_->cancel();
    updateControls();
    say(lastRun_ == RunKind::DryRun ? _("Stopping the dry run...") : _("Stopping the run..."));
}

// Starts a run on the given table indexes. What can refuse the run, the working folder and the
// password, is checked before any row or member is touched, so an early return leaves the window
// as it was. After that the rows are queued, the options filled, the run's objects made and the
// thread started last.
void FleetWindow::startRun(const std::vector<int>& rows, bool dryRun) {
    // Held by a local until the run is certain to be set up; an early return destroys it again.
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
    // A conversion that fails gives an empty string. Without this test runPassword would take that
    // for "nothing typed" and quietly use another password.
    if (!typed.empty() && password.empty()) {
        say(_("The password holds characters that cannot be sent."));
        return;
    }
    // The log folder and the report's name come from this one time, so they belong together.
    const auto now = std::chrono::system_clock::now();
    // The window keeps its files where the command line keeps its step
    // logs, not in whatever folder the menu started it in.
    const std::string stepLogDir = runFolderFor(now);
    // Keeps the order of `rows`, and that order decides which devices are the canaries: with a
    // canary count of 2, the first two of this list go first.
    std::vector<upgrade::DeviceAddress> devices;
    for (int row : rows) {
        const upgrade::DeviceAddress& address = model_->rows()[static_cast<std::size_t>(row)].address;
        model_->queue(row, stepLogDir.empty() ? std::string()
                                              : stepLogDir + "/" +
                                                    upgrade::stepLogName(address.host, address.port));
        devices.push_back(address);
    }
    runAddresses_.clear();
    // Filled from `devices` while it still holds them, as it is moved into the Rollout below. The
    // set protects these rows from removal until the run ends.
    for (const upgrade::DeviceAddress& address : devices) runAddresses_.insert(address.text());
    upgrade::RolloutOptions options;
    options.parallel = parallelSpin->GetValue();
    // A dry run shows every ticked device's plan: nothing holds one back.
    options.canary = dryRun ? 0 : canarySpin->GetValue();
    options.maxFailures = dryRun ? 0 : failureLimitSpin->GetValue();
    // Force applies to a dry run too, so its plan matches what an upgrade with the same box ticked
    // would do.
    options.force = forceBox->GetValue();
    options.dryRun = dryRun;
    options.password = runPassword(password);
    options.workDir = folder->path();
    options.stepLogDir = stepLogDir;
    options.versionMemoryDir = upgrade::defaultVersionMemoryDir();
    reportPath_ = options.stepLogDir + "/" + upgrade::defaultReportName(now);
    options.reportPath = reportPath_;
    reportField->ChangeValue(local(reportPath_));

    // The order matters: the Rollout takes the reporter by reference and the folder by its path,
    // so both must exist before it and outlive it.
    runFolder_ = std::move(folder);
    reporter_ = std::make_unique<RunReporter>(link_);
    run_ = std::make_unique<upgrade::Rollout>(std::move(devices), options, *reporter_);
    activity_ = dryRun ? Activity::DryRunning : Activity::Upgrading;
    lastRun_ = dryRun ? RunKind::DryRun : RunKind::Upgrade;
    ++runs_;
    // The count is taken from `rows`, because `devices` was moved away above.
    runDevices_ = static_cast<int>(rows.size());
    runEnded_ = 0;
    // The timer runs just as long as a run does; showProgress and showVerified take a stopped
    // timer as the sign that they must flush themselves.
    flushTimer_.Start(kProgressFlushMs);
    updateControls();
    // queue() has cleared the old result of the rows in this run, and the row in the pane may be
    // one of them.
    if (detailRow_ >= 0) detailPane->ChangeValue(detailText(detailRow_));
    say(wxString::Format(dryRun ? _("Dry run of %d devices, %d at a time...")
                                : _("Upgrading %d devices, %d at a time..."),
                         static_cast<int>(rows.size()), options.parallel));
    try {
        // The thread holds a bare pointer to the Rollout, so run_ may not be reset before the
        // thread is joined; showRunEnd and joinWorkers both keep to that. run() returns when the
        // whole run is over, and the post after it is the thread's last act.
        runThread_ = std::thread([run = run_.get(), link = link_] {
            const std::vector<upgrade::DeviceReport> reports = run->run();
            link->post([reports](FleetWindow& w) { w.showRunEnd(reports); });
        });
    } catch (const std::system_error&) {
        // No thread means that no showRunEnd will come, so the timer, the protected addresses and
        // the run's objects are cleared here, in the order used there.
        flushTimer_.Stop();
        runAddresses_.clear();
        run_.reset();
        reporter_.reset();
        runFolder_.reset();
        activity_ = Activity::Idle;
        updateControls();
        say(_("The run could not start."));
    }
}

void FleetWindow::showProgress(const upgrade::DeviceAddress& address, upgrade::Phase phase,
                               const std::string& step, int percent) {
    // The row is looked up at each report: devices may be added during a run, and a new row moves
    // the indexes behind it. An address that is not in the table is ignored.
    const int row = model_->find(address);
    // From the installer's start the device goes on by itself: a stop then
    // leaves it writing or restarting (the close question counts them).
    if (row >= 0) model_->setProgress(row, step, percent, phase >= upgrade::Phase::Triggering);
    // Outside a run nothing flushes later.
    if (!flushTimer_.IsRunning()) model_->flushChanges();
}

void FleetWindow::onFlushTimer(wxTimerEvent&) { flushProgress(); }

// Moves the merged progress into the rows and then tells the control once. It is reached by the
// reporter's post, by the timer, from showRunEnd and from onClose; a post that comes after the run
// has ended finds reporter_ null and just flushes the model.
void FleetWindow::flushProgress() {
    if (reporter_) {
        long reports = 0;
        // takeProgress is called once, before the first pass, so `reports` is already filled when
        // it is added below, even if the loop has no entries.
        for (const RunReporter::Progress& p : reporter_->takeProgress(&reports)) {
            const int row = model_->find(p.address);
            if (row >= 0)
                model_->setProgress(row, p.step, p.percent, p.phase >= upgrade::Phase::Triggering);
        }
        progressReports_ += reports;
    }
    // Called even when no progress came, because showVerified leaves its change waiting for this
    // flush while the timer runs.
    model_->flushChanges();
}

void FleetWindow::showVerified(const upgrade::DeviceAddress& address, const std::string& before,
                               bool factoryPassword) {
    const int row = model_->find(address);
    if (row >= 0) model_->setVerified(row, before, factoryPassword);
    // During a run the next tick passes the change on; without the timer nothing else would.
    if (!flushTimer_.IsRunning()) model_->flushChanges();
}

// Called for a device when it ends and again from showRunEnd for each report of the run. Setting
// the same report twice changes nothing in the result, and updateSummary counts rows and not
// calls, so the totals stay right.
void FleetWindow::showFinished(const upgrade::DeviceReport& report) {
    const int row = model_->find(report.address);
    if (row >= 0) {
        model_->setReport(row, report);
        if (row == detailRow_) detailPane->ChangeValue(detailText(row));
    }
    updateSummary();
    // Counts devices just while the run lasts. showRunEnd has set Idle before it passes the
    // reports again, so none of them is counted twice.
    if (running() && !closing_) {
        ++runEnded_;
        say(wxString::Format(stopping()     ? _("Stopping: %d of %d devices ended...")
                             : dryRunning() ? _("Dry run: %d of %d devices ended...")
                                            : _("Upgrading: %d of %d devices ended..."),
                             runEnded_, runDevices_));
    }
}

// Winds up a run: joins the thread, takes in the last progress, frees the run's objects, applies
// the reports and says the totals. The order of the first steps is fixed by who uses what.
void FleetWindow::showRunEnd(const std::vector<upgrade::DeviceReport>& reports) {
    // The thread has posted its last report and is ending.
    if (runThread_.joinable()) runThread_.join();
    // Must come before reporter_ is reset, since it empties the reporter, and before the reports
    // are applied below, so that a late progress entry does not land on top of a result.
    flushProgress();
    flushTimer_.Stop();
    runAddresses_.clear();
    // The Rollout refers to the reporter, so it goes first; the working folder goes last.
    run_.reset();
    reporter_.reset();
    runFolder_.reset();
    // Read before activity_ changes, because the next line wipes out the fact that the run was
    // being stopped.
    const bool stopped = stopping();
    activity_ = Activity::Idle;

    // These totals are of this run alone, unlike those of updateSummary. A result that did not
    // occur is absent from the map, and the lookups below then give 0.
    std::map<upgrade::Result, int> count;
    int notStarted = 0, factory = 0;
    for (const upgrade::DeviceReport& report : reports) {
        // Devices a cancelled run never started end only here.
        showFinished(report);
        // Keeps unstarted devices out of "failed": of ten devices with three that failed and four
        // never started, the text says 3 failed and 4 not started.
        if (report.neverStarted) ++notStarted;
        else ++count[report.result];
        factory += report.factoryPassword ? 1 : 0;
    }
    const bool dryRun = lastRun_ == RunKind::DryRun;
    wxString summary =
        dryRun ? wxString::Format(_("%d would be upgraded, %d would finish a written upgrade, "
                                    "%d current, %d failed, %d not started."),
                                  count[upgrade::Result::WouldUpgrade],
                                  count[upgrade::Result::WouldFinish],
                                  count[upgrade::Result::Current], count[upgrade::Result::Failed],
                                  notStarted)
               : wxString::Format(_("%d upgraded, %d current, %d failed, %d interrupted, "
                                    "%d not started."),
                                  count[upgrade::Result::Upgraded], count[upgrade::Result::Current],
                                  count[upgrade::Result::Failed],
                                  count[upgrade::Result::Interrupted], notStarted);
    if (stopped) {
        summary = (dryRun ? _("Dry run stopped: ") : _("Run stopped: ")) + summary;
    } else if (dryRun) {
        summary = _("Dry run: ") + summary;
    }
    if (count[upgrade::Result::Interrupted] > 0)
        summary += _(" Interrupted devices must not be switched off: Retry finishes them.");
    if (factory > 0)
        summary += wxString::Format(
            wxPLURAL(" %d device let in only with the factory password: see its details.",
                     " %d devices let in only with the factory password: see their details.",
                     factory),
            factory);
    // The engine writes the report to this path itself; whether the file exists decides which of
    // the two messages is shown.
    if (wxFileName::FileExists(reportPath_)) {
        say(summary + wxString::Format(_(" Report: %s"), local(reportPath_)));
    } else {
        say(summary +
            wxString::Format(_(" The report could not be written to %s"), local(reportPath_)));
    }
    // Rows whose result changed may leave or join "Failed only".
    refilter();
    updateSummary();
    // A close that onClose put off can go through now that activity_ is Idle.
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

// Writes the last result of each row that has one, in table order, hidden rows included. The rows
// may come from different runs, so this is a picture of the table and not of the last run.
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
    // Just an upgrade in progress asks first. A search, a dry run or a run already being stopped
    // goes straight on to the waiting below.
    if (activity_ == Activity::Upgrading && !closing_) {
        // Progress may still sit in the reporter; without this flush a device that has just
        // started its installer would be missing from the count in the question.
        flushProgress();
        int writing = 0;
        for (const DeviceRow& row : model_->rows())
            writing += row.state == DeviceRow::State::Running && row.pastInstallerStart ? 1 : 0;
        const wxString question =
            writing == 0
                ? _("Devices are being upgraded. Stop the run and close the window?")
                : wxString::Format(
                      wxPLURAL("%d device is writing its firmware. Stopping now leaves it "
                               "waiting for its restart: do not switch it off, and run it again "
                               "(Retry) to finish. Stop the run and close the window?",
                               "%d devices are writing their firmware. Stopping now leaves them "
                               "waiting for their restart: do not switch them off, and run them "
                               "again (Retry) to finish. Stop the run and close the window?",
                               writing),
                      writing);
        // "No" is the default, so a stray Enter keeps the run going.
        const int answer =
            wxMessageBox(question, GetTitle(), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this);
        if (answer != wxYES) {
            event.Veto();
            return;
        }
    }
    // activity_ is looked at again after the question: if the run ended while it was open, there
    // is nothing to wait for and the window goes at once.
    if (activity_ != Activity::Idle) {
        // The window goes once the worker has ended (showSearch/showRunEnd
        // close it again); meanwhile it stays responsive.
        closing_ = true;
        // A run can be cancelled, so it ends early; during a search run_ is null and the window
        // waits for the search to end by itself.
        if (run_) run_->cancel();
        updateControls();
        say(searching() ? _("Waiting for the search to end...") : _("Stopping the run..."));
        event.Veto();
        return;
    }
    // The destructor detaches the link once more, so detach must bear being called twice.
    link_->detach();
    event.Skip();  // the frame's own handling destroys it
}

}  // namespace fleet
