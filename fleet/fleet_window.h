// The fleet window: finds devices (or takes them by hand) into a table and
// upgrades the ticked ones, N at a time, with upgrade::Rollout, or shows
// what an upgrade would do (a dry run); a run can be stopped. The search
// and the run work on threads of their own; their reports come back to the
// GUI thread through CallAfter, so the window never waits inside a handler.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ui/window_link.h"
#include "discovery/device_record.h"
#include "fleet/device_table.h"
#include "upgrade/rollout.h"
#include "upgrade/work_folder.h"

namespace fleet {

class RunReporter;

// The step log's last bytes as text to show: at most `limit` bytes from its
// end (cut at a line's start, saying so), each line escaped. A log that
// cannot be read says that instead.
wxString stepLogTail(const std::string& path, std::size_t limit);

// The password a run tries first: what was typed in the window, else
// $QUELVARD_PASSWORD when set and not empty, else the factory one. (A window
// started from the menu has no such variable.) Never shown or written.
std::string runPassword(const std::string& typed);

// Where a run started at `at` keeps its step logs and its report: the
// command line's per-run state folder, made here (upgrade::makeRunFolder:
// "-2", "-3", ... when a run started in the same second already has it);
// "" when it cannot be made.
std::string runFolderFor(std::chrono::system_clock::time_point at);

// Where the window keeps its device list between starts:
// "$XDG_STATE_HOME/quelvard-upgrader/fleet-devices.txt", beside the
// command line's run folders.
std::string savedListPath();

// How often a run's progress reaches the table: reports that come between
// two flushes are merged, the last one of each device kept.
constexpr int kProgressFlushMs = 150;

class FleetWindow : public wxFrame {
public:
    explicit FleetWindow(wxWindow* parent);
    ~FleetWindow() override;

    wxButton* searchButton;
    wxTextCtrl* addressField;
    wxButton* addButton;
    wxButton* importButton;     // "Import list...": a file of addresses
    wxButton* saveListButton;   // "Save list...": the table's addresses to a file
    wxButton* removeButton;     // the selected rows, but for those in a run
    wxTextCtrl* passwordField;  // masked; empty: see runPassword
    wxSpinCtrl* parallelSpin;   // devices at a time
    wxCheckBox* tickAllBox;     // three states: none, some, all rows shown ticked
    wxCheckBox* failedOnlyBox;  // show only rows whose last result asks for another run
    wxSpinCtrl* canarySpin;     // the first N checked devices go first; 0: no canary
    wxSpinCtrl* failureLimitSpin;  // no device starts once N failed; 0: no limit
    wxCheckBox* forceBox;       // upgrade devices that already run the carried version too
    wxDataViewCtrl* deviceTable;
    wxTextCtrl* detailPane;     // read-only: the selected row's whole story
    wxButton* dryRunButton;     // "Dry run (N)": the ticked rows' plans, nothing stored
    wxButton* upgradeButton;    // "Upgrade ticked (N)", after a confirmation
    wxButton* retryButton;      // "Retry (N)": the last kind of run, ticked rows that need it
    wxButton* stopButton;       // no further device starts; running ones store nothing more
    wxStaticText* summaryText;  // every device's last result since the window opened
    wxTextCtrl* reportField;    // read-only: the running or last run's report
    wxButton* saveButton;

    DeviceTableModel& table() { return *model_; }
    bool searching() const { return activity_ == Activity::Searching; }
    bool upgrading() const { return activity_ == Activity::Upgrading; }
    bool dryRunning() const { return activity_ == Activity::DryRunning; }
    // "Stop" was clicked: the run ends as soon as its running devices are cancelled.
    bool stopping() const { return activity_ == Activity::Stopping; }
    // An upgrade or a dry run runs, stopping or not.
    bool running() const { return upgrading() || dryRunning() || stopping(); }
    // True once a close was accepted while a worker still ran: the window
    // goes as soon as that worker has ended.
    bool closing() const { return closing_; }

    // What "Add" does with the address field's text: one address or a list
    // of them (parseAddressList). 1 when a row was added; 0 when some entry
    // is not an address (then nothing is added) or the table already has
    // them all (the status bar says which).
    int addAddress(const wxString& text);
    // What "Import list..." does once a file is chosen: every address of
    // the file is added (ticked), or none when a line is not an address or
    // the file is too long. 1 when read without a fault, even if every
    // address was already in the table.
    int importList(const wxString& path);
    // What "Save list..." does once a file is chosen: every row's address,
    // in address order, one a line. 1 when written.
    int saveList(const wxString& path);
    // What "Remove" and Delete do: removes the selected rows but those of
    // the running run. How many were removed.
    int removeSelected();
    // Progress reports the runs have sent, and how many reached the table
    // (each flush keeps a device's last one).
    long progressReports() const { return progressReports_; }

    // What "Save report" does once a file is chosen: the last result of
    // every device that has one, as CSV. 1 when written (the status bar says
    // which way it went).
    int saveReport(const wxString& path);

    // The rows "Retry" would run (table indexes): shown, ticked, and whose
    // last result asks for another run. Retry repeats the last kind of run.
    std::vector<int> retryRows() const;
    // The row the detail pane shows (table index), -1 for none.
    int detailRow() const { return detailRow_; }
    // Selects the row and shows it in the detail pane (what a double-click
    // or Enter does); -1 clears the pane.
    void showDetail(int row);
    // The detail pane's text for a row: address, result, firmware, warning,
    // the evidence, and the step log (its path and last 64 KB).
    wxString detailText(int row) const;
    // What Ctrl+C and the context menu copy: the selected rows' addresses,
    // one a line (also put on the clipboard).
    wxString copyAddresses();
    // What Space does in the table: ticks the selected rows, or clears them
    // when every one is ticked.
    void toggleSelectedTicks();

    // Reports of the workers, on the GUI thread.
    void showSearch(int result, const discovery::DeviceList& records);
    void showProgress(const upgrade::DeviceAddress& address, upgrade::Phase phase,
                      const std::string& step, int percent);
    // The running device was verified: the version it runs now (its row's
    // "before"), and whether only the factory password let the run in.
    void showVerified(const upgrade::DeviceAddress& address, const std::string& before,
                      bool factoryPassword);
    void showFinished(const upgrade::DeviceReport& report);
    // The run's progress since the last flush, into the table (the run's
    // reporter posts it, the flush timer calls it).
    void flushProgress();
    void showRunEnd(const std::vector<upgrade::DeviceReport>& reports);

private:
    enum class Activity { Idle, Searching, Upgrading, DryRunning, Stopping };
    enum class RunKind { None, DryRun, Upgrade };

    void onSearch(wxCommandEvent& event);
    void onAdd(wxCommandEvent& event);
    void onImportList(wxCommandEvent& event);
    void onSaveList(wxCommandEvent& event);
    void onRemove(wxCommandEvent& event);
    void onFlushTimer(wxTimerEvent& event);
    void onDryRun(wxCommandEvent& event);
    void onUpgradeTicked(wxCommandEvent& event);
    void onRetry(wxCommandEvent& event);
    void onStop(wxCommandEvent& event);
    void onSaveReport(wxCommandEvent& event);
    void onTickAll(wxCommandEvent& event);
    void onFailedOnly(wxCommandEvent& event);
    void onRowEdited(wxDataViewEvent& event);
    void onSelectionChanged(wxDataViewEvent& event);
    void onRowActivated(wxDataViewEvent& event);
    void onContextMenu(wxDataViewEvent& event);
    void onTableKey(wxKeyEvent& event);
    void onClose(wxCloseEvent& event);

    // Asks before devices are upgraded and restarted; true for yes.
    bool confirmUpgrade(int devices);
    // Runs the rows given (table indexes) on a worker thread; a dry run
    // (RolloutOptions::dryRun) when dryRun is true.
    void startRun(const std::vector<int>& rows, bool dryRun);
    void joinWorkers();
    void updateControls();
    void updateRemove();
    // Adds rows (ticked) for the addresses the table lacks: how many.
    int addRows(const std::vector<upgrade::DeviceAddress>& addresses, bool ticked);
    // The saved list: read at the start (a bad line skipped), written
    // (whole, replacing the old one at once) whenever the rows change.
    void loadSavedList();
    void storeList();
    void updateTickAll();
    void updateColumns();
    void updateSummary();
    // Applies "Failed only" again, keeping the selection where it can.
    void refilter();
    std::vector<int> selectedRows() const;
    void say(const wxString& text);

    wxObjectDataPtr<DeviceTableModel> model_;
    std::shared_ptr<WindowLink<FleetWindow>> link_;
    Activity activity_ = Activity::Idle;
    bool closing_ = false;

    std::thread searchThread_;

    // One run: its folder, its observer, the run itself and its thread, in
    // the order they are made (and the reverse of the order they go).
    std::unique_ptr<upgrade::WorkFolder> runFolder_;
    std::unique_ptr<RunReporter> reporter_;
    std::unique_ptr<upgrade::Rollout> run_;
    std::thread runThread_;
    std::string reportPath_;  // the running or last run's report
    RunKind lastRun_ = RunKind::None;  // the running or last run's kind
    int runs_ = 0;            // runs since the window opened
    int runDevices_ = 0;      // devices in the running run
    int runEnded_ = 0;        // of which have ended
    int detailRow_ = -1;
    std::set<std::string> runAddresses_;  // the running run's devices (address text)
    wxTimer flushTimer_;                  // runs while a run does: flushProgress
    long progressReports_ = 0;
    wxString listWarning_;  // the list could not be kept: said with the next message
    std::vector<wxDataViewColumn*> replyColumns_;  // shown once a search filled a row
};

}  // namespace fleet
