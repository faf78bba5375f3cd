#pragma once

// The only way the controller sees and changes whether the Mac's keyboard and pointer reach the
// target iPad: the platform has no switch for it, so the Displays page of the settings
// application is scripted through the accessibility interface. The add-display pop-up's menu
// lists the iPad under a "link keyboard and mouse" section; the row's check mark is the state,
// and pressing the row changes it.
//
// Main executor only; every wait between attempts is an asynchronous pause. Callers keep the
// object alive while they await it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "ControllerCore/Readiness/UniversalControlObservation.hpp"
#include "Platform/Accessibility.hpp"
#include "Platform/Workspace.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Json.hpp"
#include "Support/Op.hpp"
#include "ZendriftController/Model/Journal.hpp"

namespace zd::controller {

// The Universal Control preferences as the platform's reader gives them: Booleans under
// "supported", "enabled", "magicEdges" and "automaticReconnect", a text under "readError".
using PreferencesReader = std::function<Json()>;

// What the scripting reaches of the system. Tests replace parts of it.
struct UniversalControlSystem {
    // Empty: nothing is known of the preferences.
    PreferencesReader readPreferences;
    std::function<bool()> isTrusted = platform::isAccessibilityTrusted;
    std::function<std::int32_t()> probeWindows = platform::probeSettingsWindows;
    std::function<std::optional<std::int32_t>(std::string_view)> runningApplication = platform::runningApplication;
    std::function<platform::AccessibilityElement(std::int32_t)> applicationElement = [](std::int32_t pid) {
        return platform::applicationElement(pid);
    };
    // Empty: nothing is opened.
    std::function<bool(std::string_view)> openURL;
    JournalSink journal = runtimeJournal();
    std::shared_ptr<Clock> clock = systemClock();

    // The platform's own, with the clock that delayed effects of the settings application follow;
    // what it opens is watched on `watcher`.
    static UniversalControlSystem standard(asio::any_io_executor watcher = {},
                                           std::shared_ptr<Clock> clock = systemClock());
};

class UniversalControl {
public:
    using Element = platform::AccessibilityElement;

    static constexpr std::string_view settingsBundle = "com.apple.systempreferences";
    static constexpr std::string_view displaysPage = "x-apple.systempreferences:com.apple.Displays-Settings.extension";
    static constexpr double lookupSeconds = 12;
    static constexpr double attemptPause = 0.25;
    static constexpr double menuPause = 0.2;
    static constexpr std::uint64_t verificationIntervalNanoseconds = 800'000'000;
    static constexpr std::size_t lookupJournalLimit = 8;
    static constexpr std::size_t walkLimit = 400;
    static constexpr double walkSeconds = 0.8;

    explicit UniversalControl(UniversalControlSystem system = UniversalControlSystem::standard());
    UniversalControl(const UniversalControl&) = delete;
    UniversalControl& operator=(const UniversalControl&) = delete;

    // The last state read from the menu and whether it still stands.
    core::UniversalControlObservation observation;

    // The platform's preferences, read now.
    core::UniversalControlBasics basics() const;
    // The last reading while it is current and under 15 s old; unknown otherwise. No scripting.
    core::LinkState passiveState() const;
    // Reads the target's check mark; the lookup ends by the deadline (or 12 s, or the budget).
    Awaitable<core::LinkState> state(Op op, std::string device, std::optional<Date> deadline);
    // Links (true) or unlinks the keyboard and pointer to the target and waits until the mark
    // shows it. Enabling first needs the preferences to allow it; a mark that cannot be read is
    // never pressed.
    Awaitable<void> set(Op op, bool enabled, std::string device);

    // Whether this process may script the settings application; the trace line is journaled
    // only when it changed since the last one in this process.
    core::AccessibilityReadiness readAccessibility() const;
    static core::AccessibilityReadiness readAccessibility(const UniversalControlSystem& system);
    // Opens the location through the system's opener; false when it could not.
    bool openURL(std::string_view url) const { return system_.openURL && system_.openURL(url); }

    // The walk and the recognition rules, on their own for tests, fuzzing and benchmarks.
    // Breadth first from the root (included), at most 400 elements and 0.8 s by `uptime`.
    static std::vector<Element> descendants(const Element& root, const std::function<double()>& uptime);
    static std::vector<Element> children(const Element& element, std::string_view attribute);
    // The attribute's text; empty when the read fails or gives no text.
    static std::string string(const Element& element, std::string_view attribute);
    static bool looksLikeAddDisplay(const Element& popUp);
    struct MenuScan {
        // The menu and the one row that names the device inside a keyboard section.
        std::optional<std::pair<Element, Element>> target;
        std::size_t menus = 0, rows = 0, keyboard = 0, exact = 0, scoped = 0;
    };
    static MenuScan scanMenus(const std::vector<Element>& menus, std::string_view device);

private:
    struct Lookup;
    Awaitable<std::pair<Element, Element>> targetItem(Op op, std::string device, std::optional<Date> deadline);
    // The check mark of a row.
    core::LinkState checked(const Element& row) const;
    static Awaitable<core::LinkState> sample(UniversalControl* self, Op op, std::string device, Date windowEnd,
                                             std::shared_ptr<std::size_t> samples, double start);

    UniversalControlSystem system_;
};

}  // namespace zd::controller
