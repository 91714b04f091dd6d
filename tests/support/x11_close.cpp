// Waits for a process's window with the given title to be mapped, then
// asks it to close as a window manager's close box does.
//   usage: x11_close PID TITLE [SECONDS]
// Exit status: 0 when the close request was sent, 1 when no such window
// appeared in time, 2 on bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/x11_windows.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PID TITLE [SECONDS]\n", argv[0]);
        return 2;
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
    const std::string title = argv[2];
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 30;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& window : x11::windowsOf(pid)) {
            if (window.mapped && window.title == title) {
                return x11::requestClose(window.id) ? 0 : 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 1;
}
