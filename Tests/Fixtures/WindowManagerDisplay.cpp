/*
 * Runs a private Xvfb with openbox on it, and lets tests watch and steer windows through that
 * manager. The constructor works in a fixed order: server, DISPLAY, connection, monitors, manager,
 * since each step needs the ones before it. Queries read properties from the root or a window, or
 * ask the server for the focus. Requests are client messages the manager handles in its own time,
 * so a test has to wait for their effect. Without a connection, queries come back empty or false
 * and requests do nothing.
 */
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "Tests/Fixtures/Waits.hpp"
#include "Tests/Fixtures/XServerListening.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace zd::testing {

namespace {

// The first executable in PATH order wins: with /usr/local/bin:/usr/bin, a copy in /usr/local/bin
// hides the one in /usr/bin. No match gives nullopt.
std::optional<std::filesystem::path> wmDisplayProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The connection is stored as an untyped pointer; this gives it back its Xlib type.
Display* wmDisplayOf(void* connection) { return static_cast<Display*>(connection); }

// The property as a list of 32-bit items (returned as longs by Xlib).
std::vector<unsigned long> wmDisplayProperty(Display* d, Window window, const char* name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // An absent property comes back with format 0 and one of another type with no items, so both
    // give an empty list. The length counts 32-bit units, so at most 4096 items are read.
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 4096, False, type, &actualType, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

// Sends a request about the window to the manager. A message carries five longs: items left out
// stay zero and items past the fifth are dropped. The flush only sends it off; nothing waits for
// the manager to act.
void wmDisplayMessage(Display* d, Window window, const char* type, std::vector<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, type, False);
    event.xclient.format = 32;
    for (std::size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
    // The event goes to the root, not to the window it names: the manager holds substructure
    // redirection there, and these masks deliver the event to it.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}

// Splits the screen into the monitors: the first takes the screen's output, the others stand alone.
bool wmDisplayMonitors(Display* d, const std::vector<WindowManagerDisplay::Monitor>& monitors) {
    const Window root = DefaultRootWindow(d);
    XRRScreenResources* resources = XRRGetScreenResources(d, root);
    if (!resources || resources->noutput < 1) {
        if (resources) XRRFreeScreenResources(resources);
        return false;
    }
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const auto& m = monitors[i];
        XRRMonitorInfo* info = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
        info->name = XInternAtom(d, ("ZD-" + std::to_string(i)).c_str(), False);
        info->primary = i == 0;
        info->x = m.x;
        info->y = m.y;
        info->width = m.width;
        info->height = m.height;
        // About 96 dots per inch.
        info->mwidth = m.width * 254 / 960;
        // 1080 pixels give 1080 * 254 / 960 = 285 mm, the fraction dropped.
        info->mheight = m.height * 254 / 960;
        // Only the first monitor was allocated room for an output; writing one for the others
        // would run past their memory.
        if (i == 0) info->outputs[0] = resources->outputs[0];
        XRRSetMonitor(d, root, info);
        XRRFreeMonitors(info);
    }
    XRRFreeScreenResources(resources);
    XSync(d, False);
    return true;
}

}  // namespace

WindowManagerDisplay::WindowManagerDisplay(Options options) {
    const auto server = wmDisplayProgram("Xvfb");
    const auto wm = wmDisplayProgram("openbox");
    // A missing program or an empty monitor list only marks the display unavailable, so a test can
    // tell this from the later errors, which are reported as test failures.
    if (!server || !wm || options.monitors.empty()) {
        unavailable_ = true;
        return;
    }
    // The screen reaches from the origin to the farthest edges: two 1920x1080 monitors at x = 0
    // and x = 1920 need 3840x1080.
    int right = 0, bottom = 0;
    for (const auto& m : options.monitors) {
        right = std::max(right, m.x + m.width);
        bottom = std::max(bottom, m.y + m.height);
    }

    // The server names its display on a pipe once it listens. A second try: on a loaded machine
    // Xvfb now and then ends at once (its keymap failed to compile) and names none.
    std::string number;
    for (int attempt = 0; attempt < 2 && number.find('\n') == std::string::npos; ++attempt) {
        // A number counts only with its newline, so what a failed try left behind is dropped
        // together with its server.
        number.clear();
        server_.reset();
        int pipeFds[2];
        // Close-on-exec keeps stray copies of the write end out of other child processes, where
        // they would hold back the end of file that tells of a dead server.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe for the display number";
            return;
        }
        // With -noreset the server keeps its state when its last client disconnects.
        std::vector<std::string> arguments{"-displayfd", "1", "-noreset", "-screen", "0",
                                           std::to_string(right) + "x" + std::to_string(bottom) + "x24"};
        for (auto& a : xServerListening()) arguments.push_back(std::move(a));
        try {
            server_.emplace(ChildProcess::spawn({.executable = *server, .arguments = std::move(arguments), .standardOutput = pipeFds[1]}));
        } catch (const std::exception& e) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            ADD_FAILURE() << "Xvfb did not start: " << e.what();
            return;
        }
        ::close(pipeFds[1]);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{pipeFds[0], POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop check its 20-second deadline while the
            // server is silent.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[32];
            const auto n = ::read(pipeFds[0], buffer, sizeof buffer);
            // End of file means the server ended without naming a display. It can arrive only
            // because this process has closed its own write end.
            if (n <= 0) break;
            number.append(buffer, std::size_t(n));
        }
        ::close(pipeFds[0]);
    }
    if (number.find('\n') == std::string::npos) {
        ADD_FAILURE() << "Xvfb named no display";
        return;
    }
    // The text "57" and a newline becomes ":57".
    display_ = ":" + number.substr(0, number.find('\n'));
    // The old value is saved before it is overwritten, for the destructor to restore. DISPLAY has
    // to be set before openbox starts, which is given no display argument.
    if (const char* old = std::getenv("DISPLAY")) previousDisplay_ = old;
    ::setenv("DISPLAY", display_.c_str(), 1);

    Display* d = XOpenDisplay(display_.c_str());
    if (!d) {
        ADD_FAILURE() << "the display " << display_ << " does not open";
        return;
    }
    connection_ = d;
    if (!wmDisplayMonitors(d, options.monitors)) ADD_FAILURE() << "the monitors could not be set";

    try {
        wm_.emplace(ChildProcess::spawn({.executable = *wm, .arguments = {}}));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "openbox did not start: " << e.what();
        return;
    }
    // The manager names its check window on the root before it has finished starting, and a window
    // mapped in between may never be managed: it is ready once it manages a probe, mapped again
    // until it does.
    const Window root = DefaultRootWindow(d);
    // A window counts as managed once the manager lists it among its clients on the root.
    const auto listed = [&](Window w) {
        const auto clients = wmDisplayProperty(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        return std::find(clients.begin(), clients.end(), w) != clients.end();
    };
    // The result is not looked at: after a timeout or an early exit of openbox, the probe below
    // decides.
    zd::testing::waitUntil([&] { return !wmDisplayProperty(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty() || wm_->hasExited(); });
    const Window probe = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    // The wait also ends when openbox exits, so the list is read once more to tell a managed probe
    // from a dead manager.
    const bool ready = zd::testing::waitUntil([&] {
        if (listed(probe) || wm_->hasExited()) return true;
        XMapWindow(d, probe);
        XFlush(d);
        return false;
    }) && listed(probe);
    XDestroyWindow(d, probe);
    XFlush(d);
    // The destroyed probe has to leave the list too, or a test's first stacking order could still
    // hold it.
    if (ready && zd::testing::waitUntil([&] { return !listed(probe); })) return;
    ADD_FAILURE() << "openbox did not take the display";
    // Only the manager is dropped here; the server, the connection and DISPLAY stay until the
    // destructor.
    wm_.reset();
}

WindowManagerDisplay::~WindowManagerDisplay() {
    // Closing the connection still talks to the server, so it comes before the server is ended.
    if (connection_) XCloseDisplay(wmDisplayOf(connection_));
    // Both are ended with their groups by their handles.
    wm_.reset();
    server_.reset();
    // A DISPLAY that was set before is restored, and one that only this fixture set is removed. If
    // the constructor stopped before setting it, the variable is left alone.
    if (previousDisplay_)
        ::setenv("DISPLAY", previousDisplay_->c_str(), 1);
    else if (!display_.empty())
        ::unsetenv("DISPLAY");
}

// The manager lists its clients from bottom to top, so the last item is the topmost window.
std::vector<unsigned long> WindowManagerDisplay::stackingOrder() const {
    if (!connection_) return {};
    Display* d = wmDisplayOf(connection_);
    return wmDisplayProperty(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
}

// For the order {10, 20, 30}, above(30, 10) holds and above(10, 30) does not. A window the manager
// does not list makes the answer false either way round, so false alone does not prove the
// opposite order.
bool WindowManagerDisplay::above(unsigned long upper, unsigned long lower) const {
    const auto order = stackingOrder();
    const auto u = std::find(order.begin(), order.end(), upper);
    const auto l = std::find(order.begin(), order.end(), lower);
    return u != order.end() && l != order.end() && u > l;
}

std::vector<std::string> WindowManagerDisplay::windowState(unsigned long window) const {
    if (!connection_) return {};
    Display* d = wmDisplayOf(connection_);
    std::vector<std::string> names;
    // The states are stored as atoms; their names are copied before Xlib's strings are freed.
    for (const auto atom : wmDisplayProperty(d, Window(window), "_NET_WM_STATE", XA_ATOM)) {
        char* name = XGetAtomName(d, Atom(atom));
        if (name) names.emplace_back(name);
        if (name) XFree(name);
    }
    return names;
}

std::optional<unsigned long> WindowManagerDisplay::activeWindow() const {
    if (!connection_) return std::nullopt;
    Display* d = wmDisplayOf(connection_);
    const auto active = wmDisplayProperty(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // The manager may keep the property and store None in it when no window is active, so both
    // forms give nullopt.
    if (active.empty() || active[0] == None) return std::nullopt;
    return active[0];
}

void WindowManagerDisplay::activate(unsigned long window) const {
    if (!connection_) return;
    // Source 2 marks a pager's request; the zero says that the sender names no active window of
    // its own.
    wmDisplayMessage(wmDisplayOf(connection_), Window(window), "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
}

// The focus may sit on a child of the window, so the search climbs from the focused window through
// its parents. It succeeds on meeting the window itself and fails at the root.
bool WindowManagerDisplay::hasInputFocus(unsigned long window) const {
    if (!connection_) return false;
    Display* d = wmDisplayOf(connection_);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    const Window root = DefaultRootWindow(d);
    // None and PointerRoot are special focus values, not windows, so they have no parents to ask
    // for.
    for (Window at = focus; at != None && at != PointerRoot && at != root;) {
        if (at == Window(window)) return true;
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(d, at, &rootReturn, &parent, &children, &count)) return false;
        if (children) XFree(children);
        at = parent;
    }
    return false;
}

// Here the time comes first and the source second, the reverse of the activation message.
void WindowManagerDisplay::requestClose(unsigned long window) const {
    if (!connection_) return;
    // Source 2: a pager, which the manager always obeys.
    wmDisplayMessage(wmDisplayOf(connection_), Window(window), "_NET_CLOSE_WINDOW", {CurrentTime, 2});
}

// Both directions travel in one message, so the manager gets them as a single change.
void WindowManagerDisplay::maximise(unsigned long window, bool maximised) const {
    if (!connection_) return;
    Display* d = wmDisplayOf(connection_);
    // 1: add both states, 0: remove them; source 2: a pager.
    wmDisplayMessage(d, Window(window), "_NET_WM_STATE",
                     {maximised ? 1 : 0, long(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                      long(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2});
}

// The window has a connection of its own, so the server and the manager see it as another
// client's. After the sync the server has handled the map request, but the manager may not list
// the window yet.
WindowManagerDisplay::ForeignWindow::ForeignWindow(const WindowManagerDisplay& display) {
    Display* d = XOpenDisplay(display.display().c_str());
    if (!d) {
        ADD_FAILURE() << "the foreign window's connection did not open";
        return;
    }
    connection_ = d;
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 300, 200, 0, 0, WhitePixel(d, DefaultScreen(d)));
    XStoreName(d, Window(window_), "foreign");
    XMapWindow(d, Window(window_));
    XSync(d, False);
}

// The display has to outlive this object, because both calls need a running server.
WindowManagerDisplay::ForeignWindow::~ForeignWindow() {
    if (!connection_) return;
    XDestroyWindow(wmDisplayOf(connection_), Window(window_));
    XCloseDisplay(wmDisplayOf(connection_));
}

// The same pager's request as the display's activate, but sent over this window's own connection.
void WindowManagerDisplay::ForeignWindow::activate() const {
    if (!connection_) return;
    wmDisplayMessage(wmDisplayOf(connection_), Window(window_), "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0});
}

}  // namespace zd::testing
