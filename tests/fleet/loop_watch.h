// Runs the toolkit's own event loop, as the program does, and measures how
// long the window's events wait: shared by the fleet window's tests.
#pragma once

#include <sys/resource.h>

#include <wx/evtloop.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace fleettest {

// The calling thread's CPU time (user and system), in seconds.
inline double threadCpuSeconds() {
    rusage used{};
    getrusage(RUSAGE_THREAD, &used);
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// Runs the loop until done() holds or timeoutMs passes; true when it held.
// A timer looks every 50 ms and notes the longest gap between its looks: a
// handler that held the GUI thread (a join, a wait, a search on it, a flood
// of reports) would show there.
class LoopWatch : public wxTimer {
public:
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        done_ = done;
        held_ = false;
        end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        last_ = std::chrono::steady_clock::now();
        lastCpu_ = threadCpuSeconds();
        Start(50);
        loop_.Run();
        Stop();
        return held_;
    }
    double worstGapSeconds() const { return worst_; }
    // The GUI thread's CPU time during that gap: near the gap, a handler
    // held it; near 0, the thread waited for a CPU (a loaded machine).
    double worstGapBusySeconds() const { return worstBusy_; }

    void Notify() override {
        const auto now = std::chrono::steady_clock::now();
        const double cpu = threadCpuSeconds();
        const double gap = std::chrono::duration<double>(now - last_).count();
        if (gap > worst_) {
            worst_ = gap;
            worstBusy_ = cpu - lastCpu_;
        }
        last_ = now;
        lastCpu_ = cpu;
        held_ = done_();
        if (held_ || now >= end_) loop_.Exit();
    }

private:
    wxGUIEventLoop loop_;
    std::function<bool()> done_;
    bool held_ = false;
    std::chrono::steady_clock::time_point end_, last_;
    double worst_ = 0, worstBusy_ = 0, lastCpu_ = 0;
};

}  // namespace fleettest
