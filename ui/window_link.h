// Carries work from worker threads to a window on the GUI thread, through
// the toolkit's CallAfter. detach() (by the window, before it goes) turns
// every later post into nothing, so a thread that reports late never
// touches a window that is gone.
#pragma once

#include <mutex>

template <typename Window>
class WindowLink {
public:
    explicit WindowLink(Window* window) : window_(window) {}
    WindowLink(const WindowLink&) = delete;
    WindowLink& operator=(const WindowLink&) = delete;

    void detach() {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = nullptr;
    }

    // Runs change(window) on the GUI thread, unless detached by then.
    template <typename Change>
    void post(Change change) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (window_ == nullptr) return;
        Window* window = window_;
        window_->CallAfter([window, change] { change(*window); });
    }

private:
    std::mutex mutex_;
    Window* window_;
};
