#include "upgrade/csv_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "text/device_text.h"
#include "upgrade/run_paths.h"

namespace upgrade {

namespace {

constexpr const char* kCsvHeader =
    "address,port,generation,result,detail,started,finished,seconds,before,after\n";

// The first characters that make a spreadsheet run a cell as a formula;
// such a cell gets a leading ' (the rule and its one description:
// docs/report.md; the sites' merge applies the same).
constexpr std::string_view kFormulaStarts = "=+-@\t\r";

// One cell: the text escaped (a device's text never breaks a row or reaches
// a terminal that prints the file as it is), neutralised when a spreadsheet
// would run it, and quoted as RFC 4180 asks when it holds a comma or a
// quote (doubled).
std::string csvField(const std::string& field) {
    std::string cell = text::escaped(field);
    if (!cell.empty() && kFormulaStarts.find(cell[0]) != std::string_view::npos)
        cell.insert(0, 1, '\'');
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string out = "\"";
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string csvRow(const DeviceReport& row) {
    const double seconds = std::chrono::duration<double>(row.endedAt - row.started).count();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.1f", std::max(seconds, 0.0));
    std::string line;
    for (const std::string& field :
         {row.address.host, row.address.port, std::string(generationName(row.generation)),
          std::string(describe(row.result)), row.detail, isoTime(row.started),
          isoTime(row.endedAt), std::string(duration), row.firmwareBefore, row.firmwareAfter}) {
        if (!line.empty()) line += ',';
        line += csvField(field);
    }
    return line + "\n";
}

// Writes text, flushes it and waits until it is on the disk.
bool writeDurably(std::FILE* file, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return false;
    if (std::fflush(file) != 0) return false;
    return fdatasync(fileno(file)) == 0;
}

}  // namespace

CsvReport::CsvReport(const std::string& path) {
    // Never through a symbolic link planted at the report's name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::FILE* stream = ::fdopen(fd, "w");
    if (stream == nullptr) {
        ::close(fd);
        return;
    }
    file_.reset(stream);
    if (!writeDurably(file_.get(), kCsvHeader)) file_.reset();
}

int CsvReport::append(const DeviceReport& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return 0;
    return writeDurably(file_.get(), csvRow(row)) ? 1 : 0;
}

std::string csvText(const std::vector<DeviceReport>& rows) {
    std::string text = kCsvHeader;
    for (const DeviceReport& row : rows) text += csvRow(row);
    return text;
}

int replaceCsvReport(const std::string& path, const std::vector<DeviceReport>& rows) {
    const std::string fresh = path + ".part";
    if (!writeCsvReport(fresh, rows) || std::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return 0;
    }
    return 1;
}

int writeCsvReport(const std::string& path, const std::vector<DeviceReport>& rows) {
    CsvReport report(path);
    if (!report.ok()) return 0;
    int all = 1;
    for (const DeviceReport& row : rows)
        if (!report.append(row)) all = 0;
    return all;
}

}  // namespace upgrade
