/*
 * Finds the process in front and the application name of a process, asking the X server first and
 * the simulation store second. Each question to X uses a short-lived connection object that turns
 * missing replies, wrong property types and vanished windows into empty values. Failures to read
 * the store become empty values too, so callers see -1 or no value rather than an error.
 */
#include "FrontProcessBridge/FrontProcess.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "SimWorld/SimStore.hpp"
#include "Support/JsonFields.hpp"

namespace zd::front {

template <class Self, class Field>
void FrontApplicationState::fields(Self& self, Field&& field) {
    field("pid", self.pid);
    field("bundleIdentifier", self.bundleIdentifier);
}

FrontApplicationState FrontApplicationState::fromJson(const Json& j) {
    return json::readRecord<FrontApplicationState>(j);
}
Json FrontApplicationState::toJson() const {
    return json::writeFields(*this);
}

void registerFrontApplicationService() {
    // The initialiser of a local static runs once even when several threads arrive together, so
    // the service is registered a single time however often this is called.
    static const bool once = [] {
        sim::registerService({FrontApplicationState::service, [] { return FrontApplicationState{}.toJson(); },
                              [](const Json& j) { (void)FrontApplicationState::fromJson(j); }});
        // The value means nothing; it only gives the static something to hold.
        return true;
    }();
    (void)once;
}

namespace {

std::optional<FrontApplicationState> simulated() {
    registerFrontApplicationService();
    try {
        return sim::SimStore::fromEnvironment().get<FrontApplicationState>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One connection to the X server for one question; errors come back per request, so a window
// that vanishes meanwhile is just no answer.
class X11 {
public:
    // root_ stays XCB_NONE on each early return, and usable tests just that. The requests below
    // must not be made on an unusable object, whose connection may be null. xcb_connect reports
    // failure through an error state rather than null, and such a connection still has to be
    // disconnected.
    X11() {
        if (!std::getenv("DISPLAY")) return;
        int screen = 0;
        connection_ = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(connection_)) return;
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        auto it = xcb_setup_roots_iterator(setup);
        // Steps to the screen that the display string names: for ":0.1" the number is 1, so the
        // iterator moves once.
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (it.rem) root_ = it.data->root;
    }
    ~X11() {
        if (connection_) xcb_disconnect(connection_);
    }
    X11(const X11&) = delete;
    X11& operator=(const X11&) = delete;

    bool usable() const { return root_ != XCB_NONE; }
    xcb_window_t root() const { return root_; }

    // Looked up once per connection.
    xcb_atom_t atom(const char* name) {
        if (const auto it = atoms_.find(name); it != atoms_.end()) return it->second;
        // The 1 asks for an existing atom only, so a name nobody has interned gives XCB_NONE
        // instead of creating it. That answer is cached as well.
        auto reply = own(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
        const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_NONE);
        atoms_.emplace(name, a);
        return a;
    }

    // The property's 32-bit items; empty when it is missing or of another type.
    std::vector<std::uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        if (property == XCB_NONE) return {};
        // The length limit counts 32-bit units, so at most 4096 items (16384 bytes) are read and a
        // longer list is cut.
        auto reply = own(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), nullptr));
        if (!reply || reply->format != 32 || reply->type != type) return {};
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes: 8 bytes are 2 items. They are copied out before the reply is
        // freed.
        return {values, values + xcb_get_property_value_length(reply.get()) / 4};
    }
    // An 8-bit property as text.
    std::string bytes(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        auto reply = own(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), nullptr));
        // The type is not compared as in cardinals: on a mismatch the server sends no value, so
        // the text is empty anyway.
        if (!reply || reply->format != 8) return {};
        const auto* values = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return {values, values + xcb_get_property_value_length(reply.get())};
    }

    xcb_window_t focus() {
        auto reply = own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return reply ? reply->focus : static_cast<xcb_window_t>(XCB_NONE);
    }
    // The window and its parent, or none at the root.
    std::optional<xcb_window_t> parent(xcb_window_t window) {
        auto reply = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!reply) return std::nullopt;
        // For the root this is XCB_NONE; nullopt means that the request itself failed.
        return reply->parent;
    }
    std::vector<xcb_window_t> children(xcb_window_t window) {
        auto reply = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
        if (!reply) return {};
        const auto* c = xcb_query_tree_children(reply.get());
        return {c, c + xcb_query_tree_children_length(reply.get())};
    }

private:
    // xcb allocates replies with malloc and leaves them to the caller, so they need free rather
    // than delete.
    struct Free {
        void operator()(void* p) const noexcept { std::free(p); }
    };
    template <class R>
    static std::unique_ptr<R, Free> own(R* reply) {
        return std::unique_ptr<R, Free>(reply);
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    std::map<std::string, xcb_atom_t> atoms_;
};

std::optional<std::int32_t> windowPID(X11& x, xcb_window_t window) {
    // Both are special focus values, not windows that could be queried.
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    const auto pid = x.cardinals(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    // A value above 0x7FFFFFFF would turn negative in the signed result, and 0 names no client
    // process.
    if (pid.empty() || pid[0] == 0 || pid[0] > 0x7FFFFFFF) return std::nullopt;
    return static_cast<std::int32_t>(pid[0]);
}

// The top-level window (a child of the root) that holds `window`.
xcb_window_t topLevel(X11& x, xcb_window_t window) {
    // With a client inside a frame, the first pass moves up to the frame, and the second finds the
    // root as its parent and returns the frame. The bound of 64 ends the climb even if windows are
    // moved about between requests.
    for (int depth = 0; depth < 64 && window != XCB_NONE; ++depth) {
        const auto parent = x.parent(window);
        if (!parent || *parent == XCB_NONE) return XCB_NONE;
        if (*parent == x.root()) return window;
        window = *parent;
    }
    return XCB_NONE;
}

std::optional<std::int32_t> x11FrontProcess() {
    X11 x;
    if (!x.usable()) return std::nullopt;
    const auto active = x.cardinals(x.root(), x.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active.empty())
        if (auto pid = windowPID(x, active[0])) return pid;
    // Used when no active window is announced or it carries no process id. The focus often sits on
    // an inner window, so the search climbs to the top-level one before asking for the id.
    const auto focus = x.focus();
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus == x.root()) return std::nullopt;
    return windowPID(x, topLevel(x, focus));
}

// The WM_CLASS class of a window of the process: the managed client windows when a window manager
// lists them, else the top-level windows and their children (clients inside frames).
std::optional<std::string> x11BundleIdentifier(std::int32_t pid) {
    X11 x;
    if (!x.usable()) return std::nullopt;
    // The managed windows come first and the tree is appended in either case, so a managed
    // window's class wins. Windows listed twice do no harm, as the first class found ends the
    // search.
    std::vector<xcb_window_t> windows = x.cardinals(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    for (const auto top : x.children(x.root())) {
        windows.push_back(top);
        for (const auto child : x.children(top)) windows.push_back(child);
    }
    for (const auto window : windows) {
        // A window without a process id compares unequal to every pid, so it is skipped here too.
        if (windowPID(x, window) != pid) continue;
        // WM_CLASS is the instance name, a NUL, the class name, a NUL.
        const auto wmClass = x.bytes(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        const auto split = wmClass.find('\0');
        if (split == std::string::npos) continue;
        // For "term", NUL, "Term", NUL the split is at 4; the rest is "Term" and a NUL, which the
        // next line cuts off. An empty class name moves on to the next window.
        std::string className = wmClass.substr(split + 1);
        if (const auto end = className.find('\0'); end != std::string::npos) className.resize(end);
        if (!className.empty()) return className;
    }
    return std::nullopt;
}

}  // namespace

std::int32_t frontProcessID() {
    if (const auto pid = x11FrontProcess()) return *pid;
    // A simulated pid of 0 or less counts as absent.
    if (const auto sim = simulated(); sim && sim->pid && *sim->pid > 0) return *sim->pid;
    return -1;
}

std::optional<std::string> bundleIdentifier(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    if (auto id = x11BundleIdentifier(pid)) return id;
    // The simulated application answers only for its own pid, so an unknown process does not
    // inherit its name.
    if (const auto sim = simulated(); sim && sim->pid == pid && sim->bundleIdentifier && !sim->bundleIdentifier->empty())
        return sim->bundleIdentifier;
    return std::nullopt;
}

}  // namespace zd::front
