// The fleet window: finds devices (or takes them by hand) into a table and
// upgrades the checked ones, N at a time, with upgrade::Rollout, or checks
// what an upgrade would do (a dry run); a run can be stopped. The search
// and the run work on threads of their own; their reports come back to the
// GUI thread through CallAfter, so the window never waits inside a handler.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/frame.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <chrono>
#include <memory>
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

// The password a run tries first: what was typed in the window, else
// $QUELVARD_PASSWORD when set and not empty, else the factory one. (A window
// started from the menu has no such variable.) Never shown or written.
std::string runPassword(const std::string& typed);

// Where a run started at `at` keeps its step logs and its report: the
// command line's per-run state folder, made here (upgrade::makeRunFolder:
// "-2", "-3", ... when a run started in the same second already has it);
// "" when it cannot be made.
std::string runFolderFor(std::chrono::system_clock::time_point at);

class FleetWindow : public wxFrame {
public:
    explicit FleetWindow(wxWindow* parent);
    ~FleetWindow() override;

    wxButton* searchButton;
    wxTextCtrl* addressField;
    wxButton* addButton;
    wxTextCtrl* passwordField;  // masked; empty: see runPassword
    wxSpinCtrl* parallelSpin;   // devices at a time
    wxCheckBox* checkAllBox;    // three states: none, some, all rows checked
    wxSpinCtrl* canarySpin;     // the first N checked devices go first; 0: no canary
    wxSpinCtrl* failureLimitSpin;  // no device starts once N failed; 0: no limit
    wxCheckBox* forceBox;       // upgrade devices that already run the carried version too
    wxDataViewCtrl* deviceTable;
    wxButton* checkButton;      // the checked rows' plans: a dry run, nothing stored
    wxButton* upgradeButton;
    wxButton* retryButton;
    wxButton* stopButton;       // no further device starts; running ones store nothing more
    wxTextCtrl* reportField;    // read-only: the running or last run's report
    wxButton* saveButton;

    DeviceTableModel& table() { return *model_; }
    bool searching() const { return activity_ == Activity::Searching; }
    bool upgrading() const { return activity_ == Activity::Upgrading; }
    bool checking() const { return activity_ == Activity::Checking; }
    // "Stop" was clicked: the run ends as soon as its running devices are cancelled.
    bool stopping() const { return activity_ == Activity::Stopping; }
    // An upgrade or a check runs, stopping or not.
    bool running() const { return upgrading() || checking() || stopping(); }
    // True once a close was accepted while a worker still ran: the window
    // goes as soon as that worker has ended.
    bool closing() const { return closing_; }

    // What "Add" does with the address field's text: 1 when a row was added;
    // 0 when the text is not an address or the table already has it (the
    // status bar says which).
    int addAddress(const wxString& text);

    // What "Save report" does once a file is chosen: the last result of
    // every device that has one, as CSV. 1 when written (the status bar says
    // which way it went).
    int saveReport(const wxString& path);

    // Reports of the workers, on the GUI thread.
    void showSearch(int result, const discovery::DeviceList& records);
    void showProgress(const upgrade::DeviceAddress& address, const std::string& step, int percent);
    void showFinished(const upgrade::DeviceReport& report);
    void showRunEnd(const std::vector<upgrade::DeviceReport>& reports);

private:
    enum class Activity { Idle, Searching, Upgrading, Checking, Stopping };

    void onSearch(wxCommandEvent& event);
    void onAdd(wxCommandEvent& event);
    void onCheck(wxCommandEvent& event);
    void onUpgradeSelected(wxCommandEvent& event);
    void onRetryFailed(wxCommandEvent& event);
    void onStop(wxCommandEvent& event);
    void onSaveReport(wxCommandEvent& event);
    void onCheckAll(wxCommandEvent& event);
    void onRowEdited(wxDataViewEvent& event);
    void onClose(wxCloseEvent& event);

    // The checked rows (table indexes).
    std::vector<int> checkedRows() const;
    // Runs the rows given (table indexes) on a worker thread; a dry run
    // (RolloutOptions::dryRun) when check is true.
    void startRun(const std::vector<int>& rows, bool check);
    void joinWorkers();
    void updateControls();
    void updateCheckAll();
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
    bool runChecks_ = false;  // the running or last run was a check
    int runDevices_ = 0;      // devices in the running run
    int runEnded_ = 0;        // of which have ended
};

}  // namespace fleet
