/*
 * Finds the windows of a process through the X server, reads their state and drives them, over an
 * Xlib connection of its own. Owners, titles and states come from window properties, read through
 * one helper that turns a failed read into an empty list. Minimising, moving and resizing only
 * send a request and flush it, so a caller has to query again to see the result. Without a
 * display, queries return empty, false or zero and actions do nothing.
 */
#include "Tests/Fixtures/ProgramWindows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace zd::testing {

namespace {

Display* programWindowsDisplay(void* connection) { return static_cast<Display*>(connection); }

// Another program's window may go at any moment between two requests; Xlib's own handler would
// end this process for it.
int programWindowsIgnoreError(Display*, XErrorEvent*) { return 0; }

// A window's property as raw items of its format.
template <typename Item>
std::vector<Item> programWindowsProperty(Display* d, Window window, const char* name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Item> out;
    // The limit counts 32-bit units, so at most 262144 bytes are read. A property of another type
    // yields no items. Xlib hands format 32 items over as longs, whatever their size, so Item has
    // to be unsigned long for those and char for format 8.
    if (XGetWindowProperty(d, window, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actualType, &format,
                           &count, &after, &data) == Success &&
        data) {
        const auto* items = reinterpret_cast<const Item*>(data);
        out.assign(items, items + count);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

ProgramWindows::ProgramWindows() : connection_(XOpenDisplay(nullptr)) {
    // The handler belongs to the whole process, not to this connection, so the one it replaces is
    // kept for the destructor.
    if (connection_) previousHandler_ = reinterpret_cast<void*>(XSetErrorHandler(programWindowsIgnoreError));
}

ProgramWindows::~ProgramWindows() {
    if (!connection_) return;
    // Closing syncs with the server and can still deliver errors, so the ignoring handler stays in
    // place until afterwards.
    XCloseDisplay(programWindowsDisplay(connection_));
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previousHandler_));
}

std::vector<unsigned long> ProgramWindows::managedWindowsOf(pid_t pid) const {
    std::vector<unsigned long> out;
    if (!connection_) return out;
    Display* d = programWindowsDisplay(connection_);
    for (const auto window :
         programWindowsProperty<unsigned long>(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        const auto owner = programWindowsProperty<unsigned long>(d, Window(window), "_NET_WM_PID", XA_CARDINAL);
        // A window that doesn't state its process is left out.
        if (!owner.empty() && pid_t(owner[0]) == pid) out.push_back(window);
    }
    return out;
}

std::optional<unsigned long> ProgramWindows::windowTitled(pid_t pid, const std::string& wanted) const {
    std::optional<unsigned long> found;
    for (const auto window : managedWindowsOf(pid)) {
        if (title(window) != wanted) continue;
        // Two windows with the same title are ambiguous, so neither is returned.
        if (found) return std::nullopt;
        found = window;
    }
    return found;
}

std::string ProgramWindows::title(unsigned long window) const {
    if (!connection_) return {};
    Display* d = programWindowsDisplay(connection_);
    const auto name =
        programWindowsProperty<char>(d, Window(window), "_NET_WM_NAME", XInternAtom(d, "UTF8_STRING", False));
    return std::string(name.begin(), name.end());
}

bool ProgramWindows::minimised(unsigned long window) const {
    if (!connection_) return false;
    Display* d = programWindowsDisplay(connection_);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    const auto states = programWindowsProperty<unsigned long>(d, Window(window), "_NET_WM_STATE", XA_ATOM);
    return std::find(states.begin(), states.end(), hidden) != states.end();
}

bool ProgramWindows::shown(unsigned long window) const {
    if (!connection_) return false;
    Display* d = programWindowsDisplay(connection_);
    const auto clients = programWindowsProperty<unsigned long>(d, DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW);
    // A window absent from the window manager's list counts as not shown, even if it is mapped.
    if (std::find(clients.begin(), clients.end(), window) == clients.end()) return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(d, Window(window), &attributes)) return false;
    // Viewable means that the window and its ancestors are mapped; one covered by others still
    // passes.
    return attributes.map_state == IsViewable && !minimised(window);
}

unsigned long ProgramWindows::focus() const {
    if (!connection_) return 0;
    Window focused = None;
    int revert = 0;
    XGetInputFocus(programWindowsDisplay(connection_), &focused, &revert);
    // May also be None (0) or PointerRoot (1), which are not windows.
    return focused;
}

void ProgramWindows::minimise(unsigned long window) const {
    if (!connection_) return;
    Display* d = programWindowsDisplay(connection_);
    XIconifyWindow(d, Window(window), DefaultScreen(d));
    XFlush(d);
}

std::optional<std::pair<int, int>> ProgramWindows::origin(unsigned long window) const {
    if (!connection_) return std::nullopt;
    Display* d = programWindowsDisplay(connection_);
    int x = 0, y = 0;
    Window child = None;
    // Translates the window's own top left corner, so a frame around it is not included.
    if (!XTranslateCoordinates(d, Window(window), DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    return std::pair(x, y);
}

namespace {
// _NET_MOVERESIZE_WINDOW from a pager with static gravity (the client's own corner); `given` the
// fields' bits (x, y, width, height from bit 8 on).
void programWindowsMoveResize(void* connection, unsigned long window, long given, int x, int y, int width, int height) {
    if (!connection) return;
    Display* d = programWindowsDisplay(connection);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(d, "_NET_MOVERESIZE_WINDOW", False);
    event.xclient.format = 32;
    // Bits 8 to 11 say which fields count, and the 2 from bit 12 on names a pager as the source.
    // For a move, 0b0011 gives 10 + 0x300 + 0x2000 = 0x230A.
    event.xclient.data.l[0] = StaticGravity | (given << 8) | (2 << 12);
    event.xclient.data.l[1] = x;
    event.xclient.data.l[2] = y;
    event.xclient.data.l[3] = width;
    event.xclient.data.l[4] = height;
    // The event mask directs the message to the window manager, which listens for these events on
    // the root window.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}
}  // namespace

std::optional<std::pair<int, int>> ProgramWindows::size(unsigned long window) const {
    if (!connection_) return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(programWindowsDisplay(connection_), Window(window), &attributes)) return std::nullopt;
    return std::pair(attributes.width, attributes.height);
}

void ProgramWindows::move(unsigned long window, int x, int y) const {
    programWindowsMoveResize(connection_, window, 0b0011, x, y, 0, 0);
}

void ProgramWindows::resize(unsigned long window, int width, int height) const {
    programWindowsMoveResize(connection_, window, 0b1100, 0, 0, width, height);
}

void ProgramWindows::stroke(const std::vector<unsigned long>& modifiers, unsigned long key) const {
    if (!connection_) return;
    Display* d = programWindowsDisplay(connection_);
    const auto send = [d](unsigned long symbol, bool down) {
        // Only the key is looked up, not its shift level: a capital letter needs Shift among the
        // modifiers.
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, KeySym(symbol)), down ? True : False, CurrentTime);
    };
    for (const auto m : modifiers) send(m, true);
    send(key, true);
    send(key, false);
    // Released in reverse, as fingers would: Control, Shift down, then Shift, Control up.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) send(*it, false);
    // Waits until the server has processed the keys, not until the receiving program has acted on
    // them.
    XSync(d, False);
}

}  // namespace zd::testing
