// Finding and closing a process's top-level windows on the X display, the
// way a window manager's close button does it (WM_DELETE_WINDOW).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace x11 {

struct TopWindow {
    unsigned long id;
    std::string title;
    bool mapped;
};

// Top-level windows whose _NET_WM_PID is pid.
std::vector<TopWindow> windowsOf(pid_t pid);

// Sends WM_DELETE_WINDOW to the window; returns false if the display is gone.
bool requestClose(unsigned long window);

}  // namespace x11
