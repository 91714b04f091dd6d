#include "fleet/device_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "text/device_text.h"

namespace fleet {

namespace {

// Text colours of a result: dark enough to read on a white row.
const wxColour kSucceededColour(0, 128, 0);
const wxColour kFailedColour(204, 0, 0);

long portNumber(const std::string& port) { return std::strtol(port.c_str(), nullptr, 10); }

wxString local(const std::string& text) { return wxString(text.c_str(), wxConvLocal); }

// What a device sent (a reply's field, a version, a reason quoting one):
// escaped, which leaves well-formed UTF-8, so a cell shows all of it on
// one line whatever the locale.
wxString shown(const std::string& text) { return wxString::FromUTF8(text::escaped(text)); }

}  // namespace

bool sameAddress(const upgrade::DeviceAddress& a, const upgrade::DeviceAddress& b) {
    return a.host == b.host && portNumber(a.port) == portNumber(b.port);
}

bool addressBefore(const upgrade::DeviceAddress& a, const upgrade::DeviceAddress& b) {
    // (not IPv4, host number, host text, port): IPv4 hosts first, by number.
    auto key = [](const upgrade::DeviceAddress& d) {
        in_addr parsed{};
        const bool ipv4 = inet_pton(AF_INET, d.host.c_str(), &parsed) == 1;
        return std::make_tuple(!ipv4, ipv4 ? ntohl(parsed.s_addr) : 0u, ipv4 ? std::string() : d.host,
                               portNumber(d.port));
    };
    return key(a) < key(b);
}

int DeviceTableModel::find(const upgrade::DeviceAddress& address) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (sameAddress(rows_[i].address, address)) return static_cast<int>(i);
    }
    return -1;
}

int DeviceTableModel::add(const upgrade::DeviceAddress& address) {
    if (find(address) >= 0) return -1;
    const auto at = std::upper_bound(
        rows_.begin(), rows_.end(), address,
        [](const upgrade::DeviceAddress& a, const DeviceRow& row) { return addressBefore(a, row.address); });
    DeviceRow row;
    row.address = address;
    const auto index = static_cast<unsigned>(at - rows_.begin());
    rows_.insert(at, std::move(row));
    RowInserted(index);
    return static_cast<int>(index);
}

int DeviceTableModel::merge(const discovery::DeviceList& records) {
    int added = 0;
    for (const discovery::DeviceRecord* r = records.get(); r != nullptr; r = r->next.get()) {
        upgrade::DeviceAddress address;
        address.host = r->address;
        int at = find(address);
        if (at < 0) {
            at = add(address);
            ++added;
        }
        DeviceRow& row = rows_[static_cast<std::size_t>(at)];
        row.description = r->description;
        row.version = r->version;
        row.model = r->model;
        row.panelVersion = r->panelVersion;
        changed(at);
    }
    return added;
}

void DeviceTableModel::setChecked(int row, bool checked) {
    rows_.at(static_cast<std::size_t>(row)).checked = checked;
    RowValueChanged(static_cast<unsigned>(row), kChecked);
}

void DeviceTableModel::setAllChecked(bool checked) {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].checked == checked) continue;
        rows_[i].checked = checked;
        RowValueChanged(static_cast<unsigned>(i), kChecked);
    }
}

int DeviceTableModel::checkedCount() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const DeviceRow& r) { return r.checked; }));
}

void DeviceTableModel::queue(int row) {
    DeviceRow& r = rows_.at(static_cast<std::size_t>(row));
    r.state = DeviceRow::State::Waiting;
    r.step = "waiting";
    r.percent = 0;
    r.report.reset();
    changed(row);
}

void DeviceTableModel::setProgress(int row, const std::string& step, int percent) {
    DeviceRow& r = rows_.at(static_cast<std::size_t>(row));
    // A late report cannot reopen a device that has ended.
    if (r.state == DeviceRow::State::Succeeded || r.state == DeviceRow::State::Failed) return;
    r.state = DeviceRow::State::Running;
    r.step = step;
    r.percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    changed(row);
}

void DeviceTableModel::setReport(int row, const upgrade::DeviceReport& report) {
    DeviceRow& r = rows_.at(static_cast<std::size_t>(row));
    r.report = report;
    if (report.result == upgrade::Result::WouldUpgrade ||
        report.result == upgrade::Result::WouldFinish) {
        // Nothing was done: the plan is the result.
        r.state = DeviceRow::State::Planned;
        r.step = "checked";
        r.percent = 0;
    } else if (report.succeeded()) {
        r.state = DeviceRow::State::Succeeded;
        r.step = report.result == upgrade::Result::Current ? "already current" : "proven";
        r.percent = 100;
    } else if (report.detail.rfind("not started", 0) == 0) {
        // Held back by the run (a canary or the failure limit): it never began.
        r.state = DeviceRow::State::Failed;
        r.step = "not started";
    } else {
        // The step it failed in stays, with the progress it had made.
        r.state = DeviceRow::State::Failed;
    }
    changed(row);
}

wxString DeviceTableModel::resultText(const DeviceRow& row) {
    switch (row.state) {
        case DeviceRow::State::Succeeded:
            return row.report ? upgrade::describe(row.report->result) : "upgraded";
        case DeviceRow::State::Planned: return row.report ? shown(row.report->detail) : wxString();
        case DeviceRow::State::Failed:
            return row.report && !row.report->detail.empty() ? "failed: " + shown(row.report->detail)
                                                             : wxString("failed");
        default: return wxEmptyString;
    }
}

void DeviceTableModel::GetValueByRow(wxVariant& value, unsigned row, unsigned col) const {
    const DeviceRow& r = rows_.at(row);
    switch (col) {
        case kChecked: value = r.checked; break;
        case kAddress: value = local(r.address.text()); break;
        case kDescription: value = shown(r.description); break;
        case kVersion: value = shown(r.version); break;
        case kModel: value = shown(r.model); break;
        case kPanelVersion: value = shown(r.panelVersion); break;
        case kFirmware:
            value = !r.report                          ? wxString()
                    : !r.report->firmwareAfter.empty() ? shown(r.report->firmwareAfter)
                                                       : shown(r.report->firmwareBefore);
            break;
        case kStep: value = local(r.step); break;
        case kProgress: value = static_cast<long>(r.percent); break;
        case kResult: value = resultText(r); break;
        default: value = wxString(); break;
    }
}

bool DeviceTableModel::SetValueByRow(const wxVariant& value, unsigned row, unsigned col) {
    // Only the check box is edited in place.
    if (col != kChecked || row >= rows_.size()) return false;
    rows_[row].checked = value.GetBool();
    return true;
}

bool DeviceTableModel::GetAttrByRow(unsigned row, unsigned col, wxDataViewItemAttr& attr) const {
    if (col != kResult || row >= rows_.size()) return false;
    switch (rows_[row].state) {
        case DeviceRow::State::Succeeded: attr.SetColour(kSucceededColour); break;
        case DeviceRow::State::Failed: attr.SetColour(kFailedColour); break;
        default: return false;
    }
    attr.SetBold(true);
    return true;
}

void DeviceTableModel::changed(int row) { RowChanged(static_cast<unsigned>(row)); }

}  // namespace fleet
