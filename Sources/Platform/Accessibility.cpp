/*
 * Answers accessibility calls on Linux from simulated state kept in the simulation store.
 * applicationElement loads the settings application once into a shared object, and elements are
 * paths of indices into that copy, so all elements from one root see each other's changes. Reading
 * an attribute looks only at the copy; performing an action changes it and then saves it back.
 * Failures are returned as ax codes, or as false or no value, rather than thrown.
 */
#include "Platform/Accessibility.hpp"

#include <optional>

#include "SimWorld/Accessibility.hpp"
#include "SimWorld/SimStore.hpp"

namespace zd::platform {

// Linux has no per-application scripting permission; the simulated service holds it.
bool isAccessibilityTrusted() {
    sim::registerBuiltInServices();
    try {
        return sim::SimStore::fromEnvironment().get<sim::AccessibilityState>().trusted;
    } catch (const std::exception&) {
        return false;
    }
}

bool requestAccessibilityTrust() {
    sim::registerBuiltInServices();
    try {
        // Asking grants nothing: a prompt is counted while trust is absent, and the stored answer
        // is returned unchanged.
        const auto state = sim::SimStore::fromEnvironment().modify<sim::AccessibilityState>([](sim::AccessibilityState& s) {
            if (!s.trusted) ++s.prompts;
        });
        return state.trusted;
    } catch (const std::exception&) {
        return false;
    }
}

std::int32_t probeSettingsWindows() {
    sim::registerBuiltInServices();
    try {
        return sim::SimStore::fromEnvironment().get<sim::AccessibilityState>().probe;
    } catch (const std::exception&) {
        return ax::cannotComplete;
    }
}

namespace {
constexpr std::string_view settingsBundle = "com.apple.systempreferences";
}  // namespace

// Shared by every element that came from the same root, and kept alive by them. The state is a
// copy, so changes saved elsewhere after loading are not seen here.
struct AccessibilityElement::Application {
    std::optional<sim::SimStore> store;  // absent: kept in memory only
    std::shared_ptr<Clock> clock;
    sim::UniversalControlState state;
    bool reachable = true;
    double messagingTimeout = 0;

    void save() {
        if (!store) return;
        try {
            store->put(state);
        } catch (const std::exception&) {
            // What a later read sees is then the old state; this read's copy has the change.
        }
    }

    // Shows a pressed row's new mark now or after its delay.
    void toggle(const std::vector<std::int32_t>& path, sim::SettingsElement& row) {
        // The new mark is decided at the press from the one shown then. Pressed at uptime 10 with
        // a delay of 0.5, an unmarked row is due to be marked at 10.5.
        const bool on = !(row.mark && !row.mark->empty());
        state.pending.push_back(sim::PendingToggle{path, clock->uptime() + row.toggleDelay, on});
        state.applyDue(clock->uptime());
    }

    // Goes through both children and menus, since a pop-up can sit at any depth of either.
    void closeMenus(std::vector<sim::SettingsElement>& list) {
        for (auto& e : list) {
            e.menuOpen = false;
            closeMenus(e.children);
            closeMenus(e.menu);
        }
    }
};

namespace {

AccessibilityValue text(const std::optional<std::string>& s) {
    AccessibilityValue v;
    if (s) {
        v.kind = AccessibilityValue::Kind::text;
        v.text = *s;
    }
    return v;
}

// An absent string gives noValue, while an empty one is a successful read of empty text.
AttributeRead textRead(const std::optional<std::string>& s) {
    if (!s) return AttributeRead{ax::noValue, {}};
    return AttributeRead{ax::success, text(s)};
}

bool isPopUp(const sim::SettingsElement& e) { return e.role == "AXPopUpButton" || e.role == "AXMenuButton"; }

}  // namespace

AttributeRead AccessibilityElement::attribute(std::string_view name) const {
    auto& app = *application_;
    if (!app.reachable) return AttributeRead{ax::cannotComplete, {}};
    auto elements = [&](std::size_t count, const std::function<std::vector<std::int32_t>(std::size_t)>& pathOf) {
        AttributeRead r;
        r.value.kind = AccessibilityValue::Kind::elements;
        // Only paths are built here; whether one leads anywhere is found out when the new element
        // is used.
        for (std::size_t i = 0; i < count; ++i) r.value.elements.push_back(AccessibilityElement(application_, pathOf(i)));
        return r;
    };
    // The empty path is the application itself, and its windows are its children.
    if (path_.empty()) {
        if (name == "AXWindows" || name == "AXChildren") {
            // The simulated window error affects AXWindows only; AXChildren still lists the
            // windows.
            if (name == "AXWindows" && app.state.windowsError != ax::success)
                return AttributeRead{app.state.windowsError, {}};
            return elements(app.state.windows.size(), [](std::size_t i) {
                return std::vector<std::int32_t>{static_cast<std::int32_t>(i)};
            });
        }
        if (name == "AXRole") return textRead(std::string("AXApplication"));
        if (name == "AXTitle") return textRead(std::string("系统设置"));
        return AttributeRead{ax::noValue, {}};
    }
    // The path is looked up anew on each read, so an element whose place has gone gives
    // invalidElement instead of a dangling pointer.
    const auto* e = app.state.find(path_);
    if (!e) return AttributeRead{ax::invalidElement, {}};
    if (e->unresponsive) return AttributeRead{ax::cannotComplete, {}};
    if (name == "AXRole") return textRead(e->role);
    if (name == "AXTitle") return textRead(e->title);
    if (name == "AXIdentifier") return textRead(e->identifier);
    if (name == "AXDescription") return textRead(e->description);
    if (name == "AXHelp") return textRead(e->help);
    if (name == "AXValue") return textRead(e->value);
    if (name == "AXChildren") {
        const std::size_t count = e->children.size();
        // An open menu appears as one extra child after the real ones, with the index -1. Two
        // children and an open menu give paths ending in 0, 1 and -1; once the menu is closed it
        // is no longer listed.
        const bool menu = e->menuOpen && !e->menu.empty();
        return elements(count + (menu ? 1 : 0), [&](std::size_t i) {
            auto p = path_;
            p.push_back(i < count ? static_cast<std::int32_t>(i) : -1);
            return p;
        });
    }
    if (name == "AXMenuItemMarkChar") {
        // A text mark wins over a numeric one, which is reported as a value of another kind
        // without its number. With neither, the row's own error code is returned.
        if (e->mark) return AttributeRead{ax::success, text(e->mark)};
        if (e->markNumber) return AttributeRead{ax::success, {AccessibilityValue::Kind::other, {}, {}}};
        return AttributeRead{e->markError, {}};
    }
    return AttributeRead{ax::attributeUnsupported, {}};
}

// Const for the element only: the action changes the state shared with the other elements of this
// root.
std::int32_t AccessibilityElement::perform(std::string_view action) const {
    auto& app = *application_;
    if (!app.reachable) return ax::cannotComplete;
    if (path_.empty()) return ax::actionUnsupported;
    auto* e = app.state.find(path_);
    if (!e) return ax::invalidElement;
    if (e->unresponsive) return ax::cannotComplete;
    // The element this one belongs to: a menu's pop-up, a row's menu.
    const auto parentPath = std::vector<std::int32_t>(path_.begin(), path_.end() - 1);
    // A window's path has one index, so its parent path is empty and it has no parent here; it can
    // be neither a menu nor a row.
    auto* parent = parentPath.size() > 0 ? app.state.find(parentPath) : nullptr;
    const bool isMenu = path_.back() == -1;
    const bool isRow = parent && parent->role == "AXMenu";

    if (action == "AXCancel") {
        if (!isMenu || !parent) return ax::actionUnsupported;
        // The open flag belongs to the pop-up that owns the menu, not to the menu element being
        // cancelled.
        parent->menuOpen = false;
        app.save();
        return ax::success;
    }
    if (action != "AXPress") return ax::actionUnsupported;
    // A simulated press error comes back before anything has changed, so nothing is saved.
    if (e->pressError != ax::success) return e->pressError;
    // A pop-up with an empty menu stays closed, and an element that is neither pop-up nor row
    // changes nothing; both still report success.
    if (isPopUp(*e)) {
        if (!e->menu.empty()) e->menuOpen = true;
    } else if (isRow) {
        // Closing menus changes flags only, so the row stays where it is.
        app.closeMenus(app.state.windows);
        app.toggle(path_, *e);
    }
    app.save();
    return ax::success;
}

void AccessibilityElement::setMessagingTimeout(double seconds) const { application_->messagingTimeout = seconds; }

std::optional<std::int32_t> runningApplication(std::string_view bundleIdentifier) {
    // Only the settings application is simulated, so any other bundle counts as not running.
    if (bundleIdentifier != settingsBundle) return std::nullopt;
    sim::registerBuiltInServices();
    try {
        const auto state = sim::SimStore::fromEnvironment().get<sim::UniversalControlState>();
        if (state.running) return state.pid;
    } catch (const std::exception&) {
        // Without a readable simulation the settings application is not running.
    }
    return std::nullopt;
}

AccessibilityElement applicationElement(std::int32_t pid, std::shared_ptr<Clock> clock) {
    sim::registerBuiltInServices();
    auto app = std::make_shared<AccessibilityElement::Application>();
    app->clock = std::move(clock);
    try {
        app->store = sim::SimStore::fromEnvironment();
        app->state = app->store->get<sim::UniversalControlState>();
        // With another pid, or when the application is not running, an element is still returned,
        // but its reads and actions give cannotComplete.
        app->reachable = app->state.running && app->state.pid == pid;
        // Marks that fell due since the last save are shown now and stored. attribute does not
        // apply them itself, so to see a delayed mark a caller makes a new application element
        // after the delay. With nothing pending, loading causes no write.
        if (app->reachable && !app->state.pending.empty()) {
            app->state.applyDue(app->clock->uptime());
            app->save();
        }
    } catch (const std::exception&) {
        // Dropping the store turns save into a no-op, so a state that could not be read is not
        // written over.
        app->store.reset();
        app->reachable = false;
    }
    return AccessibilityElement(std::move(app), {});
}

// Has no store and stays reachable, so changes live only in the shared object and are gone with
// its last element.
AccessibilityElement simulatedApplication(sim::UniversalControlState state, std::shared_ptr<Clock> clock) {
    auto app = std::make_shared<AccessibilityElement::Application>();
    app->clock = std::move(clock);
    app->state = std::move(state);
    app->state.applyDue(app->clock->uptime());
    return AccessibilityElement(std::move(app), {});
}

}  // namespace zd::platform
