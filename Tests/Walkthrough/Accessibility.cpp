// GLib's and AT-SPI's headers stay in this file (it is kept out of the suite's unity file).
#include "Tests/Walkthrough/Accessibility.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <functional>

namespace zd::testing {

namespace {

AtspiAccessible* a11yObject(const AccessibleTree::Element& e) { return static_cast<AtspiAccessible*>(e.get()); }

AccessibleTree::Element a11yHold(AtspiAccessible* object) {
    if (!object) return {};
    return AccessibleTree::Element(std::shared_ptr<void>(object, [](void* o) { g_object_unref(o); }));
}

// A text that GLib hands over, freed.
std::string a11yTake(gchar* text) {
    if (!text) return {};
    std::string out(text);
    g_free(text);
    return out;
}

void a11yForget(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

bool a11yHasState(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(object);
    if (!set) return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

std::vector<AccessibleTree::Element> a11yChildren(AtspiAccessible* object) {
    std::vector<AccessibleTree::Element> out;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(object, &error);
    a11yForget(error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, &error);
        a11yForget(error);
        if (child) out.push_back(a11yHold(child));
    }
    return out;
}

// The applications on the bus that belong to the process.
std::vector<AccessibleTree::Element> a11yApplications(pid_t pid) {
    std::vector<AccessibleTree::Element> out;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return out;
    for (auto& app : a11yChildren(desktop)) {
        GError* error = nullptr;
        const guint owner = atspi_accessible_get_process_id(a11yObject(app), &error);
        a11yForget(error);
        if (pid_t(owner) == pid) out.push_back(app);
    }
    g_object_unref(desktop);
    return out;
}

// Depth first; `visit` returns false to stop. Hidden subtrees are skipped when `showing`.
bool a11yWalk(const AccessibleTree::Element& e, bool showing,
              const std::function<bool(const AccessibleTree::Element&)>& visit) {
    if (showing && !a11yHasState(a11yObject(e), ATSPI_STATE_SHOWING)) return true;
    if (!visit(e)) return false;
    for (const auto& child : a11yChildren(a11yObject(e)))
        if (!a11yWalk(child, showing, visit)) return false;
    return true;
}

}  // namespace

bool AccessibleTree::busLaunched() {
    DBusError error;
    dbus_error_init(&error);
    // A private connection, so the client library later makes the shared one itself.
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!session) {
        dbus_error_free(&error);
        return false;
    }
    const bool launched = dbus_bus_name_has_owner(session, "org.a11y.Bus", &error);
    dbus_error_free(&error);
    dbus_connection_close(session);
    dbus_connection_unref(session);
    return launched;
}

AccessibleTree::AccessibleTree() {
    static const int ready = [] {
        // The client asks the registry for the desktop's applications once, as it starts, and
        // keeps the answer: a first call that times out (the registry is started on demand,
        // slowly on a loaded machine) leaves it without any application for good. So calls may
        // take their time, from the first on.
        atspi_set_timeout(30'000, 30'000);
        return atspi_init();
    }();
    (void)ready;
}

std::vector<std::string> AccessibleTree::windows(pid_t pid) const {
    std::vector<std::string> out;
    for (const auto& app : a11yApplications(pid))
        for (const auto& w : a11yChildren(a11yObject(app)))
            if (showing(w)) out.push_back(name(w));
    return out;
}

std::optional<AccessibleTree::Element> AccessibleTree::window(pid_t pid, const std::string& title) const {
    for (const auto& app : a11yApplications(pid))
        for (const auto& w : a11yChildren(a11yObject(app)))
            if (showing(w) && name(w) == title) return w;
    return std::nullopt;
}

std::vector<AccessibleTree::Element> AccessibleTree::findAll(pid_t pid, const Query& query) const {
    std::vector<Element> out;
    for (const auto& app : a11yApplications(pid))
        for (const auto& w : a11yChildren(a11yObject(app))) {
            if (!query.window.empty() && name(w) != query.window) continue;
            a11yWalk(w, query.showing, [&](const Element& e) {
                if (!query.role.empty() && role(e) != query.role) return true;
                const std::string n = query.name.empty() && query.nameContains.empty() ? std::string() : name(e);
                if (!query.name.empty() && n != query.name) return true;
                if (!query.nameContains.empty() && n.find(query.nameContains) == std::string::npos) return true;
                out.push_back(e);
                return true;
            });
        }
    return out;
}

std::optional<AccessibleTree::Element> AccessibleTree::find(pid_t pid, const Query& query) const {
    for (const auto& app : a11yApplications(pid))
        for (const auto& w : a11yChildren(a11yObject(app))) {
            if (!query.window.empty() && name(w) != query.window) continue;
            std::optional<Element> found;
            a11yWalk(w, query.showing, [&](const Element& e) {
                if (!query.role.empty() && role(e) != query.role) return true;
                const std::string n = query.name.empty() && query.nameContains.empty() ? std::string() : name(e);
                if (!query.name.empty() && n != query.name) return true;
                if (!query.nameContains.empty() && n.find(query.nameContains) == std::string::npos) return true;
                found = e;
                return false;
            });
            if (found) return found;
        }
    return std::nullopt;
}

std::string AccessibleTree::name(const Element& e) const {
    GError* error = nullptr;
    auto out = a11yTake(atspi_accessible_get_name(a11yObject(e), &error));
    a11yForget(error);
    return out;
}

std::string AccessibleTree::role(const Element& e) const {
    GError* error = nullptr;
    auto out = a11yTake(atspi_accessible_get_role_name(a11yObject(e), &error));
    a11yForget(error);
    return out;
}

bool AccessibleTree::enabled(const Element& e) const { return a11yHasState(a11yObject(e), ATSPI_STATE_ENABLED); }
bool AccessibleTree::checked(const Element& e) const { return a11yHasState(a11yObject(e), ATSPI_STATE_CHECKED); }
bool AccessibleTree::showing(const Element& e) const { return a11yHasState(a11yObject(e), ATSPI_STATE_SHOWING); }
bool AccessibleTree::focused(const Element& e) const { return a11yHasState(a11yObject(e), ATSPI_STATE_FOCUSED); }

std::string AccessibleTree::text(const Element& e) const {
    std::string out;
    a11yWalk(e, true, [&](const Element& item) {
        auto n = name(item);
        if (AtspiText* t = atspi_accessible_get_text_iface(a11yObject(item))) {
            GError* error = nullptr;
            auto body = a11yTake(atspi_text_get_text(t, 0, -1, &error));
            a11yForget(error);
            g_object_unref(t);
            if (!body.empty() && body != n) n += (n.empty() ? "" : "\n") + body;
        }
        if (!n.empty()) out += n + "\n";
        return true;
    });
    return out;
}

std::string AccessibleTree::allText(pid_t pid) const {
    std::string out;
    for (const auto& app : a11yApplications(pid))
        for (const auto& w : a11yChildren(a11yObject(app))) out += text(w);
    return out;
}

std::optional<AccessibleTree::Bounds> AccessibleTree::bounds(const Element& e) const {
    AtspiComponent* c = atspi_accessible_get_component_iface(a11yObject(e));
    if (!c) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &error);
    a11yForget(error);
    g_object_unref(c);
    if (!r) return std::nullopt;
    const Bounds out{r->x, r->y, r->width, r->height};
    g_free(r);
    return out;
}

std::optional<std::pair<int, int>> AccessibleTree::centre(const Element& e) const {
    const auto b = bounds(e);
    if (!b) return std::nullopt;
    return std::pair<int, int>{b->x + b->width / 2, b->y + b->height / 2};
}

bool AccessibleTree::press(const Element& e) const {
    AtspiAction* action = atspi_accessible_get_action_iface(a11yObject(e));
    if (!action) return false;
    GError* error = nullptr;
    const bool done = atspi_action_get_n_actions(action, &error) > 0 && atspi_action_do_action(action, 0, &error);
    a11yForget(error);
    g_object_unref(action);
    return done;
}

bool AccessibleTree::setText(const Element& e, const std::string& text) const {
    AtspiEditableText* field = atspi_accessible_get_editable_text_iface(a11yObject(e));
    if (!field) return false;
    GError* error = nullptr;
    const bool done = atspi_editable_text_set_text_contents(field, text.c_str(), &error);
    a11yForget(error);
    g_object_unref(field);
    return done;
}

}  // namespace zd::testing
