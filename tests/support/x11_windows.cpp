/*
 * Finds a process's windows by reading properties of the root window's children, and asks a window
 * to close by sending it a client message. Each public call opens its own display connection and
 * closes it on return, so callers carry only window ids from one call to the next.
 */
#include "tests/support/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace x11 {
namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open() { return DisplayPtr(XOpenDisplay(nullptr)); }

long windowPid(Display* d, Window w) {
    // With True the atom is only looked up, not created; None means that it does not exist on this
    // server.
    Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
    if (pidAtom == None) return -1;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && count == 1) {
        // Xlib returns 32-bit property items as an array of long, even where long has 64 bits.
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
}

std::string windowTitle(Display* d, Window w) {
    char* name = nullptr;
    std::string title;
    // The name is copied into title because Xlib's buffer is freed below.
    if (XFetchName(d, w, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
    return title;
}

}  // namespace

std::vector<TopWindow> windowsOf(pid_t pid) {
    std::vector<TopWindow> found;
    DisplayPtr d = open();
    if (!d) return found;
    Window root = DefaultRootWindow(d.get()), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d.get(), root, &root, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        // Only direct children of the root are examined; windows without a readable PID give -1
        // and are passed over.
        if (windowPid(d.get(), children[i]) != pid) continue;
        XWindowAttributes attributes;
        const bool mapped = XGetWindowAttributes(d.get(), children[i], &attributes) &&
                            attributes.map_state == IsViewable;
        found.push_back({children[i], windowTitle(d.get(), children[i]), mapped});
    }
    if (children != nullptr) XFree(children);
    return found;
}

bool requestClose(unsigned long window) {
    DisplayPtr d = open();
    if (!d) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d.get(), window, False, NoEventMask, &event);
    // XSendEvent only queues the request; XSync waits until the server has processed it. True does
    // not mean that the window has closed.
    XSync(d.get(), False);
    return true;
}

}  // namespace x11
