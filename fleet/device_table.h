// The fleet window's table: one row per device, found by a search or added
// by hand, with its reply's fields and what the last run did with it. The
// rows live here; the wxDataViewCtrl only shows them.
#pragma once

#include <wx/dataview.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/device_record.h"
#include "upgrade/fleet.h"

namespace fleet {

// Same host and the same port number ("21" and "021" are one port).
bool sameAddress(const upgrade::DeviceAddress& a, const upgrade::DeviceAddress& b);

// The table's order: hosts by their numbers (10.0.0.9 before 10.0.0.10),
// then the port number. A host that is not dotted IPv4 goes last, by text.
bool addressBefore(const upgrade::DeviceAddress& a, const upgrade::DeviceAddress& b);

struct DeviceRow {
    // Upgraded: the run succeeded, upgraded or current (the report tells which).
    // Planned: a check found it would be upgraded or finished (the report's detail).
    enum class State { Idle, Waiting, Running, Upgraded, Planned, Failed };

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
    std::optional<upgrade::DeviceReport> report;  // the last run's row for it
};

class DeviceTableModel : public wxDataViewIndexListModel {
public:
    enum Column {
        kChecked,
        kAddress,
        kDescription,
        kVersion,
        kModel,
        kPanelVersion,
        kFirmware,  // what the device runs, read over FTP by the last run
        kStep,
        kProgress,
        kResult,
        kColumnCount
    };

    const std::vector<DeviceRow>& rows() const { return rows_; }
    // Index of the row with that address, -1 when there is none.
    int find(const upgrade::DeviceAddress& address) const;

    // A row for a device added by hand, put in address order: the index
    // it got, or -1 (nothing changed) when the table already has its address.
    int add(const upgrade::DeviceAddress& address);
    // One row per record of a search: a new address gets a row, a known
    // one gets the reply's fields. Returns how many rows were added.
    int merge(const discovery::DeviceList& records);

    void setChecked(int row, bool checked);
    void setAllChecked(bool checked);
    int checkedCount() const;
    // Clears what an earlier run showed and marks the row as waiting for its turn.
    void queue(int row);
    void setProgress(int row, const std::string& step, int percent);
    void setReport(int row, const upgrade::DeviceReport& report);

    // "upgraded", "current", "failed: <why>", a check's plan ("would upgrade
    // from X to Y", ...), or "" before any result.
    static wxString resultText(const DeviceRow& row);

    // wxDataViewIndexListModel
    void GetValueByRow(wxVariant& value, unsigned row, unsigned col) const override;
    bool SetValueByRow(const wxVariant& value, unsigned row, unsigned col) override;
    bool GetAttrByRow(unsigned row, unsigned col, wxDataViewItemAttr& attr) const override;

private:
    void changed(int row);

    std::vector<DeviceRow> rows_;
};

}  // namespace fleet
