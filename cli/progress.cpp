/*
 * Turns the callbacks of a run into a live view, and its finished reports into a closing table.
 * progress() and deviceEnded() find the device's Line and update it under mutex_. Without a
 * terminal they print that line themselves; on a terminal they only set dirty_, and the painter
 * thread in loop() draws the next frame. The constructor draws the first frame before that thread
 * starts, and close() draws the last one before joining it. resultTable() needs no view and shares
 * only the formatting helpers.
 */
#include "cli/progress.h"

#include <algorithm>

#include "text/device_text.h"
#include "upgrade/reasons.h"

namespace cli {

namespace {

std::string seconds(const upgrade::DeviceReport& row) {
    char text[32];
    // One decimal, so 14.72 s reads "14.7"; an end earlier than the start counts as 0.0.
    std::snprintf(text, sizeof text, "%.1f",
                  std::max(std::chrono::duration<double>(row.endedAt - row.started).count(), 0.0));
    return text;
}

std::string padded(const std::string& text, std::size_t width) {
    // A text that fills or exceeds its column still gets one blank, so two columns never run
    // together.
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

constexpr std::size_t kAddressWidth = 22;  // "255.255.255.255:65535" and a blank

// "X -> Y", "X" when nothing was read after, "-" when nothing at all.
std::string firmware(const upgrade::DeviceReport& row) {
    // With only the later version known the result is "? -> Y", which differs from "X", where
    // nothing was read afterwards.
    if (row.firmwareBefore.empty() && row.firmwareAfter.empty()) return "-";
    if (row.firmwareAfter.empty()) return text::escaped(row.firmwareBefore);
    return text::escaped(row.firmwareBefore.empty() ? "?" : row.firmwareBefore) + " -> " +
           text::escaped(row.firmwareAfter);
}

}  // namespace

std::string endedText(const upgrade::DeviceReport& row) {
    std::string text;
    if (row.succeeded()) {
        text = std::string(upgrade::describe(row.result)) + " (" + seconds(row) + " s)";
        if (!row.detail.empty()) text += ": " + row.detail;
    } else {
        // An interrupted device's detail says it is still writing or
        // restarting and must not be switched off.
        text = std::string(upgrade::describe(row.result)) + ": " + row.detail;
    }
    if (row.factoryPassword) text += std::string("; warning: ") + upgrade::kFactoryPasswordWarning;
    return text;
}

// At least 3 rows are assumed, so that a compact block has room for one running device, the count
// and the cursor's line. lines_ gets its final size here and never grows, which keeps the pointers
// from find() valid.
ProgressView::ProgressView(std::FILE* out, const std::vector<upgrade::DeviceAddress>& devices,
                           bool terminal, int rows, int columns)
    : out_(out), terminal_(terminal), rows_(std::max(rows, 3)), columns_(std::max(columns, 20)) {
    for (const upgrade::DeviceAddress& device : devices) {
        Line line;
        line.device = device;
        lines_.push_back(line);
    }
    if (terminal_) {
        // The extra 1 is the line the cursor rests on below the block: on 24 rows, 23 devices fit
        // in full and 24 switch to the compact block.
        compact_ = static_cast<int>(lines_.size()) + 1 > rows_;
        std::lock_guard<std::mutex> lock(mutex_);
        redraw();
        painter_ = std::thread([this] { loop(); });
    }
}

ProgressView::~ProgressView() { close(); }

ProgressView::Line* ProgressView::find(const upgrade::DeviceAddress& device) {
    // Ended lines are passed over, so progress that arrives after a device's end finds nothing and
    // its final text stays.
    for (Line& line : lines_)
        if (line.device.host == device.host && line.device.port == device.port &&
            line.state != State::Ended)
            return &line;
    return nullptr;
}

std::string ProgressView::text(const Line& line) const {
    std::string out = padded(line.device.text(), kAddressWidth);
    if (line.state == State::Running) {
        char share[16];
        std::snprintf(share, sizeof share, "%3d%%  ", line.percent);
        out += share;
    }
    // An ended device's step holds its reason, which may quote its version.
    return out + text::escaped(line.step);
}

void ProgressView::progress(const upgrade::DeviceAddress& device, upgrade::Phase,
                            const std::string& step, int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line* line = find(device);
    if (line == nullptr) return;
    // Compared before the fields are overwritten; a waiting device's first call always counts as a
    // new step.
    const bool newStep = line->state != State::Running || line->step != step;
    line->state = State::Running;
    line->step = step;
    line->percent = std::clamp(percent, 0, 100);
    if (terminal_) {
        // In plain output, going from 11 to 19 percent within a step prints nothing, while 19 to
        // 20 prints. The terminal needs no such limit, because loop() paces the drawing.
        dirty_ = true;
    } else if (newStep || line->percent / 10 != line->printedPercent / 10) {
        print(*line);
    }
}

void ProgressView::deviceEnded(const upgrade::DeviceReport& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line* line = find(row.address);
    if (line == nullptr) return;
    line->state = State::Ended;
    line->step = endedText(row);
    if (terminal_) {
        dirty_ = true;
        // Wakes the painter at once, so an ended device shows without waiting out the 200 ms.
        wake_.notify_all();
    } else {
        print(*line);
    }
}

void ProgressView::print(Line& line) {
    line.printedPercent = line.percent;
    std::fprintf(out_, "%s\n", text(line).c_str());
    std::fflush(out_);
}

// Builds the whole frame as one string and writes it in one go. The caller holds mutex_, as this
// reads lines_ and changes shown, drawn_ and dirty_.
void ProgressView::redraw() {
    std::string frame;
    // Back to the top of the block, and clear it and all below.
    if (drawn_ > 0) frame += "\x1b[" + std::to_string(drawn_) + "A";
    frame += "\r\x1b[J";
    const auto add = [&](std::string text) {
        // Each line stays one short of the width, 79 on 80 columns. A wrapped line would take two
        // rows, and moving up drawn_ lines would then miss the top of the block.
        if (static_cast<int>(text.size()) >= columns_) text.resize(columns_ - 1);
        frame += text + "\n";
    };
    int block = 0;
    if (!compact_) {
        for (const Line& line : lines_) add(text(line));
        block = static_cast<int>(lines_.size());
    } else {
        // Ended devices leave the block for good, above it.
        int waiting = 0;
        int ended = 0;
        for (Line& line : lines_) {
            if (line.state == State::Ended) {
                ++ended;
                // Added ahead of the running lines and not counted in block, so the next frame's
                // move upwards stops below it and never erases it. shown makes sure it is written
                // only once.
                if (!line.shown) add(text(line));
                line.shown = true;
            }
            if (line.state == State::Waiting) ++waiting;
        }
        for (const Line& line : lines_) {
            // With 24 rows at most 22 running devices are listed; the count makes 23 lines and the
            // cursor takes the last row. Running devices beyond that are left out of this frame.
            if (line.state == State::Running && block < rows_ - 2) {
                add(text(line));
                ++block;
            }
        }
        add(std::to_string(ended) + " of " + std::to_string(lines_.size()) + " ended, " +
            std::to_string(waiting) + " waiting");
        ++block;
    }
    drawn_ = block;
    std::fputs(frame.c_str(), out_);
    std::fflush(out_);
    dirty_ = false;
}

void ProgressView::loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
        // The lock is released while waiting, so callbacks can get in. A wake-up with nothing new
        // draws nothing, and a missed one costs 200 ms at most.
        wake_.wait_for(lock, std::chrono::milliseconds(200));
        if (dirty_ && !closed_) redraw();
    }
}

// May be called again, as the destructor does after an explicit close(): closed_ turns the second
// call away.
void ProgressView::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        // Drawn even when dirty_ is false, because the painter draws nothing once closed_ is set.
        if (terminal_) redraw();
        wake_.notify_all();
    }
    // Joined outside the lock: the painter needs mutex_ to leave its wait, so joining while
    // holding it would block forever.
    if (painter_.joinable()) painter_.join();
}

std::string resultTable(const std::vector<upgrade::DeviceReport>& rows) {
    // The firmware column is as wide as its longest text: versions differ.
    std::size_t firmwareWidth = std::string("FIRMWARE").size() + 2;
    // A first pass over all rows, since the width must be known before the heading is written; the
    // 2 added are the gap before DETAIL.
    for (const upgrade::DeviceReport& row : rows)
        firmwareWidth = std::max(firmwareWidth, firmware(row).size() + 2);
    std::string out = padded("ADDRESS", kAddressWidth) + padded("GENERATION", 12) +
                      padded("RESULT", 13) + padded("SECONDS", 9) +
                      padded("FIRMWARE", firmwareWidth) + "DETAIL\n";
    for (const upgrade::DeviceReport& row : rows) {
        const char* generation = upgrade::generationName(row.generation);
        std::string detail = row.detail;
        if (row.factoryPassword)
            detail += (detail.empty() ? "warning: " : "; warning: ") +
                      std::string(upgrade::kFactoryPasswordWarning);
        std::string line = padded(row.address.text(), kAddressWidth) +
                           padded(generation[0] != '\0' ? generation : "-", 12) +
                           padded(upgrade::describe(row.result), 13) + padded(seconds(row), 9) +
                           padded(firmware(row), firmwareWidth) + text::escaped(detail);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace cli
