// What quelvard-cli shows while a run goes on, and the table at its end.
//
// On a terminal: a block of lines redrawn in place, one per device (when
// there are more devices than the terminal has rows: ended devices scroll
// above, the running ones stay in the block with a count of the rest).
// Otherwise: a plain line whenever a device's step changes, its share
// passes a tenth, or it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upgrade/rollout.h"

namespace cli {

class ProgressView : public upgrade::RolloutObserver {
public:
    // rows/columns: the terminal's size; only used when terminal is true.
    ProgressView(std::FILE* out, const std::vector<upgrade::DeviceAddress>& devices, bool terminal,
                 int rows, int columns);
    ~ProgressView() override;
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    void progress(const upgrade::DeviceAddress& device, upgrade::Phase phase,
                  const std::string& step, int percent) override;
    void deviceEnded(const upgrade::DeviceReport& row) override;

    // Draws the last state and stops redrawing; call once the run is over.
    void close();

private:
    enum class State { Waiting, Running, Ended };
    struct Line {
        upgrade::DeviceAddress device;
        State state = State::Waiting;
        std::string step = "waiting";
        int percent = 0;
        int printedPercent = -1;  // plain output: the share last printed
        bool shown = false;       // compact block: its end was printed above
    };

    Line* find(const upgrade::DeviceAddress& device);
    std::string text(const Line& line) const;
    void print(Line& line);  // plain output
    void redraw();                 // terminal; under mutex_
    void loop();

    std::FILE* out_;
    const bool terminal_;
    const int rows_;
    const int columns_;
    bool compact_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Line> lines_;
    int drawn_ = 0;  // lines of the block on the screen
    bool dirty_ = false;
    bool closed_ = false;
    std::thread painter_;
};

// The final table: one row per device, in the order given, with its
// firmware before and after ("X -> Y") and why it did not end well.
std::string resultTable(const std::vector<upgrade::DeviceReport>& rows);
// An ended device's progress line after its address: "upgraded (14.7 s)",
// "failed: REASON", "interrupted: WHAT TO DO", and the factory password's
// warning. Not escaped.
std::string endedText(const upgrade::DeviceReport& row);

}  // namespace cli
