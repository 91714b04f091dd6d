#include "fleet/device_table.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "text/device_text.h"

namespace fleet {

namespace {

// Text colours of a result: dark enough to read on a white row (each has
// a contrast of at least 4.5 to 1 against white).
const wxColour kSucceededColour(0, 128, 0);
const wxColour kFailedColour(204, 0, 0);
const wxColour kInterruptedColour(176, 96, 0);  // dark orange: not a failure, not done

// What a row whose device let in only the factory password adds to its result.
const char* const kFactorySuffix = " (warning: factory password)";

long portNumber(const std::string& port) { return std::strtol(port.c_str(), nullptr, 10); }

wxString local(const std::string& text) { return wxString(text.c_str(), wxConvLocal); }

// What a device sent (a reply's field, a version, a reason quoting one):
// escaped, which leaves well-formed UTF-8, so a cell shows all of it on
// one line whatever the locale.
wxString deviceText(const std::string& text) { return wxString::FromUTF8(text::escaped(text)); }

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
    const auto index = static_cast<std::size_t>(at - rows_.begin());
    rows_.insert(at, std::move(row));
    for (std::size_t& shownIndex : visible_) {
        if (shownIndex >= index) ++shownIndex;
    }
    for (std::size_t& pendingIndex : pending_) {
        if (pendingIndex >= index) ++pendingIndex;
    }
    // A new row has no result: "Failed only" keeps it out of sight.
    if (passes(rows_[index])) {
        const auto view = std::lower_bound(visible_.begin(), visible_.end(), index);
        const auto viewRow = static_cast<unsigned>(view - visible_.begin());
        visible_.insert(view, index);
        RowInserted(viewRow);
    }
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

void DeviceTableModel::remove(std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // From the last: the indexes before it stay valid.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (*it < 0 || *it >= static_cast<int>(rows_.size())) continue;
        const auto index = static_cast<std::size_t>(*it);
        const auto view = std::lower_bound(visible_.begin(), visible_.end(), index);
        const bool wasShown = view != visible_.end() && *view == index;
        const auto viewRow = static_cast<unsigned>(view - visible_.begin());
        if (wasShown) visible_.erase(view);
        for (std::size_t& shownIndex : visible_) {
            if (shownIndex > index) --shownIndex;
        }
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
        if (wasShown) RowDeleted(viewRow);
    }
    // Pending changes name indexes that moved: show every row again instead.
    if (!pending_.empty()) {
        pending_.clear();
        for (unsigned view = 0; view < visible_.size(); ++view) RowChanged(view);
    }
}

void DeviceTableModel::setChecked(int row, bool checked) {
    rows_.at(static_cast<std::size_t>(row)).checked = checked;
    const wxDataViewItem item = itemOf(row);
    if (item.IsOk()) RowValueChanged(GetRow(item), kChecked);
}

void DeviceTableModel::setAllChecked(bool checked) {
    for (unsigned view = 0; view < visible_.size(); ++view) {
        DeviceRow& row = rows_[visible_[view]];
        if (row.checked == checked) continue;
        row.checked = checked;
        RowValueChanged(view, kChecked);
    }
}

int DeviceTableModel::checkedCount() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const DeviceRow& r) { return r.checked; }));
}

std::vector<int> DeviceTableModel::tickedShown() const {
    std::vector<int> out;
    for (std::size_t index : visible_) {
        if (rows_[index].checked) out.push_back(static_cast<int>(index));
    }
    return out;
}

void DeviceTableModel::queue(int row, const std::string& stepLog) {
    DeviceRow& r = rows_.at(static_cast<std::size_t>(row));
    r.state = DeviceRow::State::Waiting;
    r.step = "waiting";
    r.percent = 0;
    r.pastInstallerStart = false;
    r.runningBefore.clear();
    r.runningFactoryPassword = false;
    r.report.reset();
    r.stepLog = stepLog;
    changed(row);
}

void DeviceTableModel::setProgress(int row, const std::string& step, int percent,
                                   bool pastInstallerStart) {
    DeviceRow& r = rows_.at(static_cast<std::size_t>(row));
    // A late report cannot reopen a device that has ended.
    if (r.report) return;
    r.state = DeviceRow::State::Running;
    r.step = step;
    r.percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    r.pastInstallerStart = r.pastInstallerStart || pastInstallerStart;
    changedLater(row);
}

void DeviceTableModel::setVerified(int row, const std::string& before, bool factoryPassword) {
    DeviceRow& r = rows_.at(static_cast<std::size_t>(row));
    if (r.report) return;
    r.runningBefore = before;
    r.runningFactoryPassword = factoryPassword;
    changedLater(row);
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
    } else if (report.result == upgrade::Result::Interrupted) {
        // The step it was stopped in stays: the device goes on from there.
        r.state = DeviceRow::State::Interrupted;
    } else if (report.neverStarted) {
        // Held back by the run (a canary, the failure limit, a stop): it never began.
        r.state = DeviceRow::State::Failed;
        r.step = "not started";
    } else {
        // The step it failed in stays, with the progress it had made.
        r.state = DeviceRow::State::Failed;
    }
    r.pastInstallerStart = false;
    changed(row);
}

wxString DeviceTableModel::resultText(const DeviceRow& row) {
    // A run that got in only with the factory password says so at once.
    if (!row.report) return row.runningFactoryPassword ? wxString(kFactorySuffix).Trim(false) : wxString();
    const upgrade::DeviceReport& report = *row.report;
    wxString text;
    switch (row.state) {
        case DeviceRow::State::Succeeded:
        case DeviceRow::State::Failed:
        case DeviceRow::State::Interrupted:
            // The report's word, then the engine's words as they are: they
            // name what happened and what to do next.
            text = upgrade::describe(report.result);
            // (A dry run's "current" has its plan, the same word, as its detail.)
            if (!report.detail.empty() && report.detail != upgrade::describe(report.result))
                text += ": " + deviceText(report.detail);
            break;
        case DeviceRow::State::Planned: text = deviceText(report.detail); break;
        default: return wxEmptyString;
    }
    if (report.factoryPassword) text += kFactorySuffix;
    return text;
}

wxString DeviceTableModel::firmwareText(const DeviceRow& row) {
    // While it runs, what it ran when verified: never the version being
    // sent, which it runs only once its restart is proven.
    if (!row.report) return deviceText(row.runningBefore);
    const wxString before = deviceText(row.report->firmwareBefore);
    // firmwareAfter is read only from a device that came back from its restart.
    if (row.report->firmwareAfter.empty()) return before;
    const wxString after = deviceText(row.report->firmwareAfter);
    return before.empty() ? after : before + wxString::FromUTF8(" \xe2\x86\x92 ") + after;
}

bool DeviceTableModel::anyReplyFields() const {
    return std::any_of(rows_.begin(), rows_.end(), [](const DeviceRow& r) {
        return !r.description.empty() || !r.version.empty() || !r.model.empty() ||
               !r.panelVersion.empty();
    });
}

void DeviceTableModel::setFailedOnly(bool on) {
    failedOnly_ = on;
    refilter();
}

bool DeviceTableModel::refilter() {
    std::vector<std::size_t> next;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (passes(rows_[i])) next.push_back(i);
    }
    if (next == visible_) return false;
    visible_ = std::move(next);
    Reset(static_cast<unsigned>(visible_.size()));
    return true;
}

bool DeviceTableModel::shown(int row) const {
    return std::binary_search(visible_.begin(), visible_.end(), static_cast<std::size_t>(row));
}

int DeviceTableModel::indexOf(const wxDataViewItem& item) const {
    if (!item.IsOk()) return -1;
    const unsigned view = GetRow(item);
    return view < visible_.size() ? static_cast<int>(visible_[view]) : -1;
}

wxDataViewItem DeviceTableModel::itemOf(int row) const {
    const auto at = std::lower_bound(visible_.begin(), visible_.end(), static_cast<std::size_t>(row));
    if (at == visible_.end() || *at != static_cast<std::size_t>(row)) return wxDataViewItem();
    return GetItem(static_cast<unsigned>(at - visible_.begin()));
}

int DeviceTableModel::Compare(const wxDataViewItem& a, const wxDataViewItem& b, unsigned col,
                              bool ascending) const {
    const int ia = indexOf(a), ib = indexOf(b);
    if (ia < 0 || ib < 0) return 0;
    const DeviceRow& ra = rows_[static_cast<std::size_t>(ia)];
    const DeviceRow& rb = rows_[static_cast<std::size_t>(ib)];
    int order = 0;
    switch (col) {
        case kChecked: order = static_cast<int>(ra.checked) - static_cast<int>(rb.checked); break;
        case kProgress: order = ra.percent - rb.percent; break;
        case kAddress: break;
        default: {
            wxVariant va, vb;
            GetValueByRow(va, GetRow(a), col);
            GetValueByRow(vb, GetRow(b), col);
            order = va.GetString().CmpNoCase(vb.GetString());
            break;
        }
    }
    // Table indexes are in address order.
    if (order == 0) order = ia < ib ? -1 : ia > ib ? 1 : 0;
    return ascending ? order : -order;
}

void DeviceTableModel::GetValueByRow(wxVariant& value, unsigned row, unsigned col) const {
    const DeviceRow& r = atView(row);
    switch (col) {
        case kChecked: value = r.checked; break;
        case kAddress: value = local(r.address.text()); break;
        case kDescription: value = deviceText(r.description); break;
        case kVersion: value = deviceText(r.version); break;
        case kModel: value = deviceText(r.model); break;
        case kPanelVersion: value = deviceText(r.panelVersion); break;
        case kFirmware: value = firmwareText(r); break;
        case kStep: value = local(r.step); break;
        case kProgress: value = static_cast<long>(r.percent); break;
        case kResult: value = resultText(r); break;
        default: value = wxString(); break;
    }
}

bool DeviceTableModel::SetValueByRow(const wxVariant& value, unsigned row, unsigned col) {
    // Only the check box is edited in place.
    if (col != kChecked || row >= visible_.size()) return false;
    rows_[visible_[row]].checked = value.GetBool();
    return true;
}

bool DeviceTableModel::GetAttrByRow(unsigned row, unsigned col, wxDataViewItemAttr& attr) const {
    if (col != kResult || row >= visible_.size()) return false;
    switch (atView(row).state) {
        case DeviceRow::State::Succeeded: attr.SetColour(kSucceededColour); break;
        case DeviceRow::State::Failed: attr.SetColour(kFailedColour); break;
        case DeviceRow::State::Interrupted: attr.SetColour(kInterruptedColour); break;
        default: return false;
    }
    attr.SetBold(true);
    return true;
}

void DeviceTableModel::changed(int row) {
    const wxDataViewItem item = itemOf(row);
    if (item.IsOk()) {
        RowChanged(GetRow(item));
        ++notifications_;
    }
}

void DeviceTableModel::changedLater(int row) {
    const auto index = static_cast<std::size_t>(row);
    if (std::find(pending_.begin(), pending_.end(), index) == pending_.end())
        pending_.push_back(index);
}

void DeviceTableModel::flushChanges() {
    std::vector<std::size_t> rows;
    rows.swap(pending_);
    for (std::size_t row : rows) {
        if (row < rows_.size()) changed(static_cast<int>(row));
    }
}

}  // namespace fleet
