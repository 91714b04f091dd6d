// The CSV report of a rollout: one row per device, on disk as it ends.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upgrade/device_report.h"

namespace upgrade {

// Header "address,port,generation,result,detail,started,finished,seconds,
// before,after"; result describe(Result); times ISO 8601; before/after
// the versions read at verification and after the restart, empty when not
// read. Each row is written and flushed to disk as it comes, so a run
// killed half-way leaves every row that had ended.
class CsvReport {
public:
    // Creates (or truncates) path and writes the header. ok() tells.
    explicit CsvReport(const std::string& path);
    bool ok() const { return file_ != nullptr; }
    // 1 when the row reached the disk, 0 otherwise.
    int append(const DeviceReport& row);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::mutex mutex_;
    std::unique_ptr<std::FILE, Closer> file_;
};

// Rows of a whole report, for a view that saves one at the end.
int writeCsvReport(const std::string& path, const std::vector<DeviceReport>& rows);
// The same, whole, put in place by a rename: a reader never sees it half
// written, and a report that was already there stays until it is replaced.
int replaceCsvReport(const std::string& path, const std::vector<DeviceReport>& rows);
// The whole report as text (header and rows), for a view that prints it.
std::string csvText(const std::vector<DeviceReport>& rows);

}  // namespace upgrade
