#include "Tests/Fixtures/TrayHost.hpp"
#include "Tests/Fixtures/Waits.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zd::testing {

namespace {

Display* trayDisplayOf(void* connection) { return static_cast<Display*>(connection); }

// Where the Debian package puts it.
constexpr const char* trayProgram = "/usr/bin/trayer";

std::optional<unsigned long> trayCardinal(Display* d, Window window, const char* name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1, False, type, &actualType, &format, &count,
                           &after, &data) == Success &&
        data && format == 32 && count >= 1)
        out = *reinterpret_cast<const unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

bool trayHasProperty(Display* d, Window window, const char* name) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(d, window, XInternAtom(d, name, True), 0, 1, False, AnyPropertyType,
                                        &actualType, &format, &count, &after, &data) == Success &&
                     actualType != None;
    if (data) XFree(data);
    return has;
}

bool trayViewable(Display* d, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable;
}

std::vector<Window> trayChildren(Display* d, Window window) {
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(d, window, &root, &parent, &children, &count)) out.assign(children, children + count);
    if (children) XFree(children);
    return out;
}

// The windows that carry _XEMBED_INFO below a window of the process.
void trayEmbedded(Display* d, Window window, pid_t host, bool inside, std::vector<unsigned long>& out) {
    inside = inside || trayCardinal(d, window, "_NET_WM_PID", XA_CARDINAL) == static_cast<unsigned long>(host);
    if (inside && trayHasProperty(d, window, "_XEMBED_INFO") && trayViewable(d, window)) out.push_back(window);
    for (const Window child : trayChildren(d, window)) trayEmbedded(d, child, host, inside, out);
}

}  // namespace

TrayHost::TrayHost(bool started) {
    const char* name = std::getenv("DISPLAY");
    int event = 0, error = 0, major = 0, minor = 0;
    Display* d = name ? XOpenDisplay(name) : nullptr;
    if (::access(trayProgram, X_OK) != 0 || !d || !XTestQueryExtension(d, &event, &error, &major, &minor)) {
        if (d) XCloseDisplay(d);
        unavailable_ = true;
        return;
    }
    connection_ = d;
    // Windows come and go while the tree is read: a vanished one is no failure.
    previousHandler_ = reinterpret_cast<void*>(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; }));
    if (started && !start()) ADD_FAILURE() << "trayer did not take the tray";
}

TrayHost::~TrayHost() {
    host_.reset();
    if (!connection_) return;
    XCloseDisplay(trayDisplayOf(connection_));
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previousHandler_));
}

bool TrayHost::start() {
    if (unavailable_) return false;
    Display* d = trayDisplayOf(connection_);
    const Atom selection = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    try {
        host_.emplace(ChildProcess::spawn({.executable = trayProgram,
                                           .arguments = {"--edge", "top", "--align", "right", "--widthtype", "request",
                                                         "--height", "32", "--SetDockType", "true"}}));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "trayer did not start: " << e.what();
        return false;
    }
    zd::testing::waitUntil([&] { return host_->hasExited() || XGetSelectionOwner(d, selection) != None; });
    return XGetSelectionOwner(d, selection) != None;
}

std::vector<unsigned long> TrayHost::icons() const {
    std::vector<unsigned long> out;
    if (!connection_ || !host_) return out;
    Display* d = trayDisplayOf(connection_);
    trayEmbedded(d, DefaultRootWindow(d), host_->pid(), false, out);
    return out;
}

std::optional<TrayHost::Point> TrayHost::centre(unsigned long window) const {
    if (!connection_) return std::nullopt;
    Display* d = trayDisplayOf(connection_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, Window(window), &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d, Window(window), DefaultRootWindow(d), attributes.width / 2, attributes.height / 2,
                               &x, &y, &child))
        return std::nullopt;
    return Point{x, y};
}

std::vector<unsigned long> TrayHost::popupsOf(pid_t pid) const {
    std::vector<unsigned long> out;
    if (!connection_) return out;
    Display* d = trayDisplayOf(connection_);
    for (const Window w : trayChildren(d, DefaultRootWindow(d))) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, w, &attributes) && attributes.override_redirect &&
            attributes.map_state == IsViewable &&
            trayCardinal(d, w, "_NET_WM_PID", XA_CARDINAL) == static_cast<unsigned long>(pid))
            out.push_back(w);
    }
    return out;
}

bool TrayHost::keyboardHeld() const {
    if (!connection_) return false;
    Display* d = trayDisplayOf(connection_);
    const int grab = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grab == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return grab == AlreadyGrabbed;
}

void TrayHost::movePointer(Point to) const {
    if (!connection_) return;
    Display* d = trayDisplayOf(connection_);
    XTestFakeMotionEvent(d, DefaultScreen(d), to.x, to.y, CurrentTime);
    XSync(d, False);
}

void TrayHost::click(Point at, int button) const {
    if (!connection_) return;
    Display* d = trayDisplayOf(connection_);
    movePointer(at);
    XTestFakeButtonEvent(d, unsigned(button), True, CurrentTime);
    XSync(d, False);
    XTestFakeButtonEvent(d, unsigned(button), False, CurrentTime);
    XSync(d, False);
}

}  // namespace zd::testing
