// Start-up time to the mapped main window, and the tool's peak memory.
// Runs the real program on the current X display (run.sh gives it an Xvfb
// of its own), each time in a fresh working directory, and closes it the
// way the title bar's close box does; a tool that does not end is killed
// by its PID.
//
//   bench_startup --tool PATH [--runs 7] [--out FILE]
//
// The time runs from just before the process is started until one of its
// top-level windows titled "Quelvard 6.15" is viewable, looked for every
// 5 ms over one X connection that stays open for the whole run (opening a
// connection per look would load the X server while the tool connects).
// Peak memory is the tool's maximum resident set size as the kernel
// reports it when the process is reaped (what /usr/bin/time -v prints).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "bench/bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Quelvard 6.15";

// Windows may vanish between listing and asking about them.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

class XWatcher {
public:
    XWatcher() : display_(XOpenDisplay(nullptr)) {
        if (display_) pidAtom_ = XInternAtom(display_.get(), "_NET_WM_PID", False);
    }
    bool ok() const { return display_ != nullptr; }

    // A viewable top-level window of pid with the title; 0 when none.
    Window mappedWindow(pid_t pid) {
        Display* d = display_.get();
        Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (!XQueryTree(d, root, &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && found == 0; ++i) {
            if (windowPid(children[i]) != pid) continue;
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(d, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            char* name = nullptr;
            if (XFetchName(d, children[i], &name) && name != nullptr && std::string(name) == kTitle)
                found = children[i];
            if (name != nullptr) XFree(name);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    // What the close box sends: WM_DELETE_WINDOW.
    void requestClose(Window window) {
        Display* d = display_.get();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, window, False, NoEventMask, &event);
        XSync(d, False);
    }

private:
    long windowPid(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(display_.get(), w, pidAtom_, 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && count == 1)
            pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        if (data != nullptr) XFree(data);
        return pid;
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    Atom pidAtom_ = None;
};

struct Start {
    double toWindow = -1;  // seconds; negative when no window appeared
    long peakKiB = 0;
    int exitCode = -1;
    std::string errors;  // the tool's standard error, kept when the start failed
};

Start startOnce(XWatcher& x, const std::string& tool) {
    Start result;
    bench::TempDir dir("qv-bench-startup-");
    const std::string errorsPath = dir.path() + "/stderr.txt";
    const auto begin = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        const int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT, 0644);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        if (chdir(dir.path().c_str()) != 0) _exit(120);
        execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return result;

    int status = 0;
    rusage usage{};
    bool reaped = false;
    const auto reap = [&](bool block) {
        if (!reaped && wait4(pid, &status, block ? 0 : WNOHANG, &usage) == pid) reaped = true;
        return reaped;
    };

    Window window = 0;
    while (window == 0 && Clock::now() - begin < std::chrono::seconds(30) && !reap(false)) {
        window = x.mappedWindow(pid);
        if (window == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (window != 0) {
        result.toWindow = std::chrono::duration<double>(Clock::now() - begin).count();
        // Let it settle, then close it as the close box does.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        x.requestClose(window);
    }
    const auto end = Clock::now() + std::chrono::seconds(15);
    while (!reap(false) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!reaped) {
        kill(pid, SIGKILL);
        reap(true);
    }
    result.peakKiB = usage.ru_maxrss;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (result.toWindow < 0 || result.exitCode != 255) result.errors = bench::readFile(errorsPath);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = bench::parseOptions(argc, argv);
    const std::string out = bench::option(options, "out");
    const int runs = std::max(1, std::atoi(bench::option(options, "runs", "7").c_str()));
    if (bench::option(options, "tool").empty()) {
        std::cerr << "usage: bench_startup --tool PATH [--runs 7] [--out FILE]\n";
        return 2;
    }
    // Absolute, since every start runs in a directory of its own.
    std::error_code error;
    const std::string tool =
        std::filesystem::absolute(bench::option(options, "tool"), error).string();
    XSetErrorHandler(ignoreXErrors);
    XWatcher x;
    if (!x.ok()) {
        std::cerr << "bench_startup: cannot open the X display (is DISPLAY set?)\n";
        return 2;
    }

    startOnce(x, tool);  // warm-up: libraries into the page cache, not counted
    std::vector<double> times, peaks;
    int failures = 0;
    for (int i = 0; i < runs; ++i) {
        const Start s = startOnce(x, tool);
        std::cerr << bench::format("start-up %d/%d: window after %.3f s, peak %ld KiB, exit status %d\n",
                                   i + 1, runs, s.toWindow, s.peakKiB, s.exitCode);
        if (s.toWindow < 0 || s.exitCode != 255) {
            std::cerr << s.errors;
            ++failures;
            continue;
        }
        times.push_back(s.toWindow);
        peaks.push_back(static_cast<double>(s.peakKiB) / 1024.0);
    }
    std::string text = bench::format(
        "Start-up (Xvfb, fresh working directory, one warm-up start not counted), %d starts\n"
        "  %-34s %.3f s median (%.3f-%.3f)\n"
        "  %-34s %.1f MiB median (%.1f-%.1f)\n",
        runs, "process start -> mapped window", bench::median(times), bench::minimum(times),
        bench::maximum(times), "peak resident memory (maxrss)", bench::median(peaks),
        bench::minimum(peaks), bench::maximum(peaks));
    if (failures > 0)
        text += bench::format("  %d starts failed (no window, or exit status other than 255)\n",
                              failures);
    bench::writeSection(out, text + "\n");
    return failures == 0 ? 0 : 1;
}
