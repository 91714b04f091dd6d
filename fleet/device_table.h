// The fleet window's table: one row per device, found by a search or added
// by hand, with its reply's fields and what the last run did with it. The
// rows live here; the wxDataViewCtrl only shows them.
#pragma once

#include <wx/dataview.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/device_record.h"
#include "upgrade/rollout.h"

namespace fleet {

// Same host and the same port number ("21" and "021" are one port).
bool sameAddress(const upgrade::DeviceAddress& a, const upgrade::DeviceAddress& b);

// The table's order: hosts by their numbers (10.0.0.9 before 10.0.0.10),
// then the port number. A host that is not dotted IPv4 goes last, by text.
bool addressBefore(const upgrade::DeviceAddress& a, const upgrade::DeviceAddress& b);

struct DeviceRow {
    // Succeeded: the run succeeded, upgraded or current (the report tells which).
    // Planned: a dry run found it would be upgraded or finished (the report's detail).
    // Interrupted: stopped after its installer started (upgrade::Result::Interrupted).
    enum class State { Idle, Waiting, Running, Succeeded, Planned, Failed, Interrupted };

    bool checked = false;
    upgrade::DeviceAddress address;
    // The discovery reply's fields; empty for a device added by hand.
    std::string description;
    std::string version;
    std::string model;
    std::string panelVersion;

    State state = State::Idle;
    std::string step;  // the run's short text for the device's current step
    int percent = 0;
    // The running device's installer has started (its phase reached
    // Phase::Triggering): stopping now leaves it writing or restarting.
    bool pastInstallerStart = false;
    // While it runs: the version it ran when the run verified it ("" before
    // that), and whether only the factory password let the run in.
    std::string runningBefore;
    bool runningFactoryPassword = false;
    std::optional<upgrade::DeviceReport> report;  // the last run's row for it
    std::string stepLog;  // the last run's step log for it; "" before any run

    // Its last result asks for another run: failed, interrupted or never started.
    bool needsAnotherRun() const { return report && report->needsAnotherRun(); }
};

class DeviceTableModel : public wxDataViewIndexListModel {
public:
    // The model's columns; the control shows them in its own order.
    enum Column {
        kChecked,
        kAddress,
        kDescription,
        kVersion,
        kModel,
        kPanelVersion,
        kFirmware,  // "before -> after", read over FTP by the last run
        kStep,
        kProgress,
        kResult,
        kColumnCount
    };

    // Every row, in address order; a row's index here is its "table index".
    // The control shows the rows the filter lets through (shown()), in the
    // same order unless a column header sorts them.
    const std::vector<DeviceRow>& rows() const { return rows_; }
    // Index of the row with that address, -1 when there is none.
    int find(const upgrade::DeviceAddress& address) const;

    // A row for a device added by hand, put in address order: the index
    // it got, or -1 (nothing changed) when the table already has its address.
    int add(const upgrade::DeviceAddress& address);
    // One row per record of a search: a new address gets a row, a known
    // one gets the reply's fields. Returns how many rows were added.
    int merge(const discovery::DeviceList& records);

    // Takes the rows out (table indexes, any order); the others keep their
    // order and get new indexes.
    void remove(std::vector<int> rows);

    void setChecked(int row, bool checked);
    // Ticks or clears every row shown (rows the filter hides keep theirs).
    void setAllChecked(bool checked);
    int checkedCount() const;
    // The rows shown and ticked (table indexes): what a run acts on.
    std::vector<int> tickedShown() const;
    // Clears what an earlier run showed and marks the row as waiting for
    // its turn; `stepLog` is where this run writes its step log.
    void queue(int row, const std::string& stepLog);
    // `pastInstallerStart`: the run's phase has reached the installer's start.
    // Progress and verification change the row at once but tell the control
    // only at flushChanges(): 64 devices' progress must not repaint the
    // table on every report.
    void setProgress(int row, const std::string& step, int percent, bool pastInstallerStart);
    void setVerified(int row, const std::string& before, bool factoryPassword);
    // Tells the control of the rows changed since the last flush.
    void flushChanges();
    // Row-change notifications sent to the control since the model was made.
    long notifications() const { return notifications_; }
    void setReport(int row, const upgrade::DeviceReport& report);

    // "upgraded", "current", "failed: <why>", "interrupted: <what to do>",
    // a dry run's plan ("would upgrade from X to Y", ...), or "" before any
    // result; a device let in only by the factory password says so too.
    static wxString resultText(const DeviceRow& row);
    // "before -> after": only the version read at verification until the
    // device has come back from its restart; "" before any result.
    static wxString firmwareText(const DeviceRow& row);
    // Some row holds a search reply's fields.
    bool anyReplyFields() const;

    // "Failed only": show only the rows whose last result asks for another
    // run. Applied when set and by refilter() (the window calls it when a
    // run ends or rows are added), so rows do not vanish in mid-run.
    void setFailedOnly(bool on);
    bool failedOnly() const { return failedOnly_; }
    // True when the rows shown changed (the control was reset).
    bool refilter();
    bool shown(int row) const;
    // Table index of a control's item; -1 for none.
    int indexOf(const wxDataViewItem& item) const;
    // The control's item for a table index (invalid when not shown).
    wxDataViewItem itemOf(int row) const;

    // wxDataViewIndexListModel: `row` is a row of the control (one shown).
    void GetValueByRow(wxVariant& value, unsigned row, unsigned col) const override;
    bool SetValueByRow(const wxVariant& value, unsigned row, unsigned col) override;
    bool GetAttrByRow(unsigned row, unsigned col, wxDataViewItemAttr& attr) const override;
    // A header click sorts: addresses by addressBefore, progress by number,
    // the rest by text; ties in address order.
    int Compare(const wxDataViewItem& a, const wxDataViewItem& b, unsigned col,
                bool ascending) const override;

private:
    void changed(int row);
    void changedLater(int row);
    bool passes(const DeviceRow& row) const { return !failedOnly_ || row.needsAnotherRun(); }
    const DeviceRow& atView(unsigned viewRow) const { return rows_.at(visible_.at(viewRow)); }

    std::vector<DeviceRow> rows_;
    std::vector<std::size_t> visible_;  // table indexes shown, ascending
    bool failedOnly_ = false;
    std::vector<std::size_t> pending_;  // table indexes changed since the last flush
    long notifications_ = 0;
};

}  // namespace fleet
