#include "Tests/Fixtures/TrayHost.hpp"
#include "Tests/Fixtures/Waits.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace zd::testing {

namespace {

Display* trayDisplayOf(void* connection) { return static_cast<Display*>(connection); }

// Where the Debian package puts it.
constexpr const char* trayProgram = "/usr/bin/trayer";

// A 32-bit property's items (CARDINAL, WINDOW, ATOM), none when it is missing or of another type.
std::vector<unsigned long> trayLongs(Display* d, Window window, const char* name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 32, False, type, &actualType, &format, &count,
                           &after, &data) == Success &&
        data && format == 32)
        out.assign(reinterpret_cast<const unsigned long*>(data), reinterpret_cast<const unsigned long*>(data) + count);
    if (data) XFree(data);
    return out;
}

std::optional<unsigned long> trayCardinal(Display* d, Window window, const char* name, Atom type) {
    const auto items = trayLongs(d, window, name, type);
    return items.empty() ? std::nullopt : std::optional(items.front());
}

bool trayHasAtom(Display* d, Window window, const char* name, const char* wanted) {
    const auto atoms = trayLongs(d, window, name, XA_ATOM);
    return std::find(atoms.begin(), atoms.end(), XInternAtom(d, wanted, False)) != atoms.end();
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
    probe_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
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

std::vector<unsigned long> TrayHost::popupsOf(pid_t pid, Popup kind) const {
    std::vector<unsigned long> out;
    if (!connection_) return out;
    Display* d = trayDisplayOf(connection_);
    for (const Window w : trayChildren(d, DefaultRootWindow(d))) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(d, w, &attributes) && attributes.override_redirect &&
            attributes.map_state == IsViewable &&
            trayCardinal(d, w, "_NET_WM_PID", XA_CARDINAL) == static_cast<unsigned long>(pid) &&
            trayHasAtom(d, w, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_TOOLTIP") == (kind == Popup::tooltip))
            out.push_back(w);
    }
    return out;
}

bool TrayHost::keyboardHeld() const {
    if (!connection_) return false;
    Display* d = trayDisplayOf(connection_);
    // The server answers a grab held by another client before it looks whether the window is
    // shown: on the unshown probe the answer is that, or "not viewable", and no grab is made. A
    // grab of our own, even a moment long, would make the menu's own grab fail when it came then.
    // The request waits for its answer, so nothing is left to flush.
    return XGrabKeyboard(d, Window(probe_), False, GrabModeAsync, GrabModeAsync, CurrentTime) == AlreadyGrabbed;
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

void TrayHost::choose(pid_t pid, int button, const std::vector<unsigned long>& keys,
                      const ProgramWindows& keyboard) const {
    ASSERT_TRUE(waitUntil([&] { return icons().size() == 1; })) << "no icon in the tray";
    const auto at = centre(icons().front());
    ASSERT_TRUE(at);
    // A person points at the icon and clicks once its tooltip shows. By then the program has dealt
    // with what came before the pointer: a focus it lost just before (its window closed) makes it
    // inactive 100 ms later, which closes the menus then open, the keys meant for them still on
    // their way, and takes back a tooltip still to come, so the pointer moves again (to another
    // point: Qt drops a move to where it last saw the pointer).
    const Point away{20, 780};
    const auto tooltip = [&] { return !popupsOf(pid, Popup::tooltip).empty(); };
    for (int point = 0; point < 6 && !tooltip(); ++point) {
        movePointer(away);
        movePointer({at->x + point, at->y});
        waitUntil(tooltip, std::chrono::seconds(2));
    }
    ASSERT_TRUE(tooltip()) << "the icon showed no tooltip";
    // A click that a loaded program missed opens nothing: a person clicks again.
    const auto opened = [&] { return !popupsOf(pid).empty(); };
    for (int click = 0; click < 3 && !opened(); ++click) {
        this->click(*at, button);
        waitUntil(opened, std::chrono::seconds(10));
    }
    ASSERT_TRUE(opened()) << "no menu opened";
    ASSERT_TRUE(waitUntil([&] { return keyboardHeld(); })) << "the menu never took the keyboard";
    // Off the menu, so that the pointer chooses nothing.
    movePointer(away);
    for (const auto key : keys) keyboard.stroke({}, key);
    ASSERT_TRUE(waitUntil([&] { return popupsOf(pid).empty(); })) << "the menu stayed open";
}

}  // namespace zd::testing
