// D-Bus's and AT-SPI's headers stay in this file (it is kept out of the suite's unity file).
#include "Tests/Walkthrough/Accessibility.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <functional>
#include <map>

namespace zd::testing {

// One object as a look read it: its address on the bus, and what the look asked of it.
struct AccessibleTree::Node {
    std::string bus, path;
    std::uint64_t states = 0;
    std::string role, name;
    // Whether the look found it shown; nothing else is read of one that is not.
    bool shown = false;
    // Read only where a question of the look needed them.
    bool roleRead = false, textRead = false;
    // The text interface's text, where it has one.
    std::optional<std::string> text;
    // Its children, read by the look where they were needed.
    std::vector<std::shared_ptr<Node>> children;
};

namespace {

using Node = AccessibleTree::Node;

constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
// Calls may take their time on a loaded machine under the sanitizers.
constexpr int callTimeoutMs = 30'000;

struct MessageFree {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageFree>;
struct PendingFree {
    void operator()(DBusPendingCall* p) const {
        dbus_pending_call_cancel(p);
        dbus_pending_call_unref(p);
    }
};

// The accessibility bus, on a connection of this file's own; null while there is none.
DBusConnection* a11yBus() {
    static DBusConnection* bus = nullptr;
    if (bus) return bus;
    bus = []() -> DBusConnection* {
        DBusError error;
        dbus_error_init(&error);
        DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        if (!session) {
            dbus_error_free(&error);
            return nullptr;
        }
        dbus_connection_set_exit_on_disconnect(session, FALSE);
        Message ask(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
        Message answer(dbus_connection_send_with_reply_and_block(session, ask.get(), callTimeoutMs, &error));
        const char* address = nullptr;
        if (answer) dbus_message_get_args(answer.get(), &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID);
        DBusConnection* a11y = address ? dbus_connection_open_private(address, &error) : nullptr;
        dbus_error_free(&error);
        if (a11y) {
            dbus_connection_set_exit_on_disconnect(a11y, FALSE);
            if (!dbus_bus_register(a11y, &error)) {
                dbus_error_free(&error);
                dbus_connection_close(a11y);
                dbus_connection_unref(a11y);
                a11y = nullptr;
            }
        }
        dbus_connection_close(session);
        dbus_connection_unref(session);
        return a11y;
    }();
    return bus;
}

// An argument of a call: its D-Bus type and where its value is.
struct Argument {
    int type;
    const void* value;
};

// A call on its way: sent when made, its reply taken later, so that many are on the bus at once.
class Call {
public:
    Call(const std::string& bus, const std::string& path, const char* interface, const char* method,
         std::initializer_list<Argument> arguments = {}) {
        DBusConnection* connection = a11yBus();
        if (!connection) return;
        Message message(dbus_message_new_method_call(bus.c_str(), path.c_str(), interface, method));
        if (!message) return;
        DBusMessageIter in;
        dbus_message_iter_init_append(message.get(), &in);
        for (const auto& a : arguments) dbus_message_iter_append_basic(&in, a.type, a.value);
        DBusPendingCall* pending = nullptr;
        if (dbus_connection_send_with_reply(connection, message.get(), &pending, callTimeoutMs) && pending)
            pending_.reset(pending);
    }
    // A property of the interface (org.freedesktop.DBus.Properties.Get).
    static Call property(const Node& n, const char* interface, const char* name) {
        return Call(n.bus, n.path, DBUS_INTERFACE_PROPERTIES, "Get",
                    {{DBUS_TYPE_STRING, &interface}, {DBUS_TYPE_STRING, &name}});
    }

    // The reply's arguments, waited for; null for none or an error.
    DBusMessageIter* reply() {
        if (!taken_) {
            taken_ = true;
            if (!pending_) return nullptr;
            dbus_pending_call_block(pending_.get());
            reply_.reset(dbus_pending_call_steal_reply(pending_.get()));
            pending_.reset();
            if (reply_ && dbus_message_get_type(reply_.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN) reply_.reset();
            if (reply_ && !dbus_message_iter_init(reply_.get(), &arguments_)) reply_.reset();
        }
        return reply_ ? &arguments_ : nullptr;
    }

private:
    std::unique_ptr<DBusPendingCall, PendingFree> pending_;
    Message reply_;
    DBusMessageIter arguments_{};
    bool taken_ = false;
};

// The value at the iterator, through any variants around it, when it has the type.
DBusMessageIter unwrapped(DBusMessageIter* it) {
    DBusMessageIter at = *it;
    while (dbus_message_iter_get_arg_type(&at) == DBUS_TYPE_VARIANT) {
        DBusMessageIter inner;
        dbus_message_iter_recurse(&at, &inner);
        at = inner;
    }
    return at;
}
std::string readString(DBusMessageIter* it) {
    if (!it) return {};
    DBusMessageIter at = unwrapped(it);
    const int type = dbus_message_iter_get_arg_type(&at);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return {};
    const char* value = nullptr;
    dbus_message_iter_get_basic(&at, &value);
    return value ? value : "";
}
template <typename Int>
std::optional<Int> readNumber(DBusMessageIter* it, int type) {
    if (!it) return std::nullopt;
    DBusMessageIter at = unwrapped(it);
    if (dbus_message_iter_get_arg_type(&at) != type) return std::nullopt;
    Int value{};
    dbus_message_iter_get_basic(&at, &value);
    return value;
}
// An array of (bus name, object path).
std::vector<std::pair<std::string, std::string>> readReferences(DBusMessageIter* it) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!it || dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter items;
    dbus_message_iter_recurse(it, &items);
    for (; dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&items)) {
        DBusMessageIter fields;
        dbus_message_iter_recurse(&items, &fields);
        std::string bus = readString(&fields);
        dbus_message_iter_next(&fields);
        out.emplace_back(std::move(bus), readString(&fields));
    }
    return out;
}
// A state set: two words of bits, the low one first.
std::uint64_t readStates(DBusMessageIter* it) {
    std::uint64_t out = 0;
    if (!it || dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return out;
    DBusMessageIter words;
    dbus_message_iter_recurse(it, &words);
    for (int shift = 0; shift < 64 && dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32; shift += 32) {
        dbus_uint32_t word = 0;
        dbus_message_iter_get_basic(&words, &word);
        out |= std::uint64_t(word) << shift;
        dbus_message_iter_next(&words);
    }
    return out;
}
bool hasState(std::uint64_t states, AtspiStateType state) { return (states >> unsigned(state)) & 1; }
std::string roleName(std::optional<dbus_uint32_t> role) {
    if (!role || *role >= ATSPI_ROLE_COUNT || *role == ATSPI_ROLE_EXTENDED) return {};
    gchar* name = atspi_role_get_name(AtspiRole(*role));
    std::string out = name ? name : "";
    g_free(name);
    return out;
}

// What arrived on the connection that no call waits for (the bus's own signals), let go.
void a11yDrain() {
    if (DBusConnection* connection = a11yBus()) {
        dbus_connection_read_write(connection, 0);
        while (DBusMessage* m = dbus_connection_pop_message(connection)) dbus_message_unref(m);
    }
}

// The process of a connection on the bus, which never changes for its name.
pid_t a11yOwner(const std::string& bus) {
    static std::map<std::string, pid_t> known;
    if (const auto at = known.find(bus); at != known.end()) return at->second;
    const char* name = bus.c_str();
    Call ask(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID",
             {{DBUS_TYPE_STRING, &name}});
    const auto pid = readNumber<dbus_uint32_t>(ask.reply(), DBUS_TYPE_UINT32);
    if (pid) known[bus] = pid_t(*pid);
    return pid ? pid_t(*pid) : -1;
}

// Asks every node the same question at once, then reads the answers in order.
void askAll(const std::vector<Node*>& nodes, const std::function<Call(const Node&)>& ask,
            const std::function<void(Node&, DBusMessageIter*)>& take) {
    std::vector<Call> calls;
    calls.reserve(nodes.size());
    for (const Node* n : nodes) calls.push_back(ask(*n));
    for (std::size_t i = 0; i < nodes.size(); ++i) take(*nodes[i], calls[i].reply());
}

// Reads a level of the tree: every node's state, then the shown ones' names, roles when asked for,
// and the addresses of their children, which are the next level.
std::vector<std::shared_ptr<Node>> readLevel(const std::vector<std::shared_ptr<Node>>& level, bool roles) {
    std::vector<Node*> all, shown;
    for (const auto& n : level) all.push_back(n.get());
    askAll(all, [](const Node& n) { return Call(n.bus, n.path, accessibleInterface, "GetState"); },
           [&](Node& n, DBusMessageIter* reply) {
               n.states = readStates(reply);
               n.shown = hasState(n.states, ATSPI_STATE_SHOWING);
               if (n.shown) shown.push_back(&n);
           });
    struct Asked {
        Call name, children;
        std::optional<Call> role;
    };
    std::vector<Asked> asked;
    asked.reserve(shown.size());
    for (const Node* n : shown) {
        asked.push_back({Call::property(*n, accessibleInterface, "Name"),
                         Call(n->bus, n->path, accessibleInterface, "GetChildren"), std::nullopt});
        if (roles) asked.back().role.emplace(n->bus, n->path, accessibleInterface, "GetRole");
    }
    std::vector<std::shared_ptr<Node>> next;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        Node& n = *shown[i];
        n.name = readString(asked[i].name.reply());
        if (asked[i].role) n.role = roleName(readNumber<dbus_uint32_t>(asked[i].role->reply(), DBUS_TYPE_UINT32));
        n.roleRead = roles;
        for (auto& [bus, path] : readReferences(asked[i].children.reply())) {
            auto child = std::make_shared<Node>();
            child->bus = std::move(bus);
            child->path = std::move(path);
            n.children.push_back(child);
            next.push_back(std::move(child));
        }
    }
    return next;
}

// Depth first through the shown nodes; `visit` returns false to stop.
bool walkShown(const std::shared_ptr<Node>& n, const std::function<bool(const std::shared_ptr<Node>&)>& visit) {
    if (!n->shown) return true;
    if (!visit(n)) return false;
    for (const auto& child : n->children)
        if (!walkShown(child, visit)) return false;
    return true;
}

bool matches(const Node& n, const AccessibleTree::Query& query) {
    if (!query.role.empty() && n.role != query.role) return false;
    if (!query.name.empty() && n.name != query.name) return false;
    return query.nameContains.empty() || n.name.find(query.nameContains) != std::string::npos;
}

}  // namespace

struct AccessibleTree::Look::Reading {
    struct Window {
        std::shared_ptr<Node> node;
        bool controlsRead = false;
    };
    // The program's shown top-level windows, in the order of its applications and theirs.
    std::vector<Window> windows;

    // The windows with the title (any when empty), with their controls, and their texts when
    // asked for, read.
    std::vector<std::shared_ptr<Node>> read(const std::string& title, bool roles, bool texts) {
        std::vector<Window*> wanted;
        for (auto& w : windows)
            if (title.empty() || w.node->name == title) wanted.push_back(&w);
        // The controls of every wanted window together, a level at a time.
        std::vector<std::shared_ptr<Node>> level;
        for (auto* w : wanted)
            if (!w->controlsRead) {
                w->controlsRead = true;
                level.insert(level.end(), w->node->children.begin(), w->node->children.end());
            }
        while (!level.empty()) level = readLevel(level, roles);
        // What the levels did not read yet, for every shown node at once.
        std::vector<Node*> noRole, noText;
        for (auto* w : wanted)
            walkShown(w->node, [&](const std::shared_ptr<Node>& n) {
                if (roles && !n->roleRead) noRole.push_back(n.get());
                if (texts && !n->textRead) noText.push_back(n.get());
                return true;
            });
        askAll(noRole, [](const Node& n) { return Call(n.bus, n.path, accessibleInterface, "GetRole"); },
               [](Node& n, DBusMessageIter* reply) {
                   n.role = roleName(readNumber<dbus_uint32_t>(reply, DBUS_TYPE_UINT32));
                   n.roleRead = true;
               });
        const dbus_int32_t from = 0, to = -1;
        // A node without the text interface answers with an error.
        askAll(noText,
               [&](const Node& n) {
                   return Call(n.bus, n.path, "org.a11y.atspi.Text", "GetText",
                               {{DBUS_TYPE_INT32, &from}, {DBUS_TYPE_INT32, &to}});
               },
               [](Node& n, DBusMessageIter* reply) {
                   if (reply) n.text = readString(reply);
                   n.textRead = true;
               });
        a11yDrain();
        std::vector<std::shared_ptr<Node>> out;
        for (auto* w : wanted) out.push_back(w->node);
        return out;
    }
};

bool AccessibleTree::busLaunched() {
    DBusError error;
    dbus_error_init(&error);
    // A private connection, closed at once.
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!session) {
        dbus_error_free(&error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(session, FALSE);
    const bool launched = dbus_bus_name_has_owner(session, "org.a11y.Bus", &error);
    dbus_error_free(&error);
    dbus_connection_close(session);
    dbus_connection_unref(session);
    return launched;
}

AccessibleTree::AccessibleTree() = default;

AccessibleTree::Look AccessibleTree::look(pid_t pid) const {
    Look look;
    look.reading_ = std::make_shared<Look::Reading>();
    // The registry's desktop lists the applications; the program's are those its process owns.
    Call desktop("org.a11y.atspi.Registry", rootPath, accessibleInterface, "GetChildren");
    std::vector<Call> asked;
    for (const auto& [bus, path] : readReferences(desktop.reply()))
        if (a11yOwner(bus) == pid) asked.emplace_back(bus, path, accessibleInterface, "GetChildren");
    std::vector<std::shared_ptr<Node>> windows;
    for (auto& app : asked)
        for (auto& [bus, path] : readReferences(app.reply())) {
            auto w = std::make_shared<Node>();
            w->bus = std::move(bus);
            w->path = std::move(path);
            windows.push_back(std::move(w));
        }
    // Their states, titles and the addresses of their controls; only the shown ones stay.
    readLevel(windows, false);
    for (auto& w : windows)
        if (w->shown) look.reading_->windows.push_back({std::move(w)});
    a11yDrain();
    return look;
}

std::optional<AccessibleTree::Element> AccessibleTree::Look::window(const std::string& title) const {
    for (const auto& w : reading_->windows)
        if (w.node->name == title) return Element(w.node);
    return std::nullopt;
}

std::vector<AccessibleTree::Element> AccessibleTree::Look::findAll(const Query& query) const {
    std::vector<Element> out;
    for (const auto& w : reading_->read(query.window, !query.role.empty(), false))
        walkShown(w, [&](const std::shared_ptr<Node>& n) {
            if (matches(*n, query)) out.emplace_back(n);
            return true;
        });
    return out;
}

std::optional<AccessibleTree::Element> AccessibleTree::Look::find(const Query& query) const {
    std::optional<Element> found;
    for (const auto& w : reading_->read(query.window, !query.role.empty(), false)) {
        walkShown(w, [&](const std::shared_ptr<Node>& n) {
            if (!matches(*n, query)) return true;
            found.emplace(n);
            return false;
        });
        if (found) break;
    }
    return found;
}

std::string AccessibleTree::Look::allText() const {
    std::string out;
    for (const auto& w : reading_->read({}, false, true))
        walkShown(w, [&](const std::shared_ptr<Node>& item) {
            std::string n = item->name;
            if (item->text && !item->text->empty() && *item->text != n) n += (n.empty() ? "" : "\n") + *item->text;
            if (!n.empty()) out += n + "\n";
            return true;
        });
    return out;
}

namespace {
std::uint64_t statesNow(const AccessibleTree::Element& e) {
    if (!e) return 0;
    Call states(e.get()->bus, e.get()->path, accessibleInterface, "GetState");
    return readStates(states.reply());
}
}  // namespace

bool AccessibleTree::enabled(const Element& e) const { return hasState(statesNow(e), ATSPI_STATE_ENABLED); }
bool AccessibleTree::checked(const Element& e) const { return hasState(statesNow(e), ATSPI_STATE_CHECKED); }
bool AccessibleTree::focused(const Element& e) const { return hasState(statesNow(e), ATSPI_STATE_FOCUSED); }

std::optional<AccessibleTree::Bounds> AccessibleTree::bounds(const Element& e) const {
    if (!e) return std::nullopt;
    const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
    Call extents(e.get()->bus, e.get()->path, "org.a11y.atspi.Component", "GetExtents", {{DBUS_TYPE_UINT32, &screen}});
    DBusMessageIter* reply = extents.reply();
    if (!reply || dbus_message_iter_get_arg_type(reply) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(reply, &fields);
    int value[4] = {};
    for (int& v : value) {
        const auto n = readNumber<dbus_int32_t>(&fields, DBUS_TYPE_INT32);
        if (!n) return std::nullopt;
        v = *n;
        dbus_message_iter_next(&fields);
    }
    return Bounds{value[0], value[1], value[2], value[3]};
}

std::optional<std::pair<int, int>> AccessibleTree::centre(const Element& e) const {
    const auto b = bounds(e);
    if (!b) return std::nullopt;
    return std::pair<int, int>{b->x + b->width / 2, b->y + b->height / 2};
}

}  // namespace zd::testing
