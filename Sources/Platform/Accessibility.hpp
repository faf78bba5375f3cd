#pragma once

// The accessibility interface through which the controller reads and presses the settings
// application's elements. Linux has no such interface for it, so the settings application is the
// simulated one of the simulation folder ("universal-control"): an application element reads the
// whole tree once when it is made, answers every read from that copy, and writes what an action
// changes back for the next one.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SimWorld/Settings.hpp"
#include "Support/Clock.hpp"

namespace zd::platform {

// The interface's error codes that the controller tells apart.
namespace ax {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t failure = -25200;
inline constexpr std::int32_t invalidElement = -25202;
inline constexpr std::int32_t cannotComplete = -25204;
inline constexpr std::int32_t attributeUnsupported = -25205;
inline constexpr std::int32_t actionUnsupported = -25206;
inline constexpr std::int32_t apiDisabled = -25211;
inline constexpr std::int32_t noValue = -25212;
}  // namespace ax

// Whether this process may script other applications' windows.
bool isAccessibilityTrusted();
// Whether this process may script other applications' windows; when it may not, the system is
// asked to show its own permission prompt (the simulated service counts the prompts).
bool requestAccessibilityTrust();
// The error code of one probe read of the settings application's windows: 0 success, -25211
// scripting disabled for this process, -25212 no value.
std::int32_t probeSettingsWindows();

class AccessibilityElement;

// What an attribute read gives besides its error code.
struct AccessibilityValue {
    enum class Kind { nothing, text, elements, other };
    Kind kind = Kind::nothing;
    std::string text;
    std::vector<AccessibilityElement> elements;
};

struct AttributeRead {
    std::int32_t error = ax::success;
    AccessibilityValue value;
};

class AccessibilityElement {
public:
    struct Application;

    AttributeRead attribute(std::string_view name) const;
    // The action's error code.
    std::int32_t perform(std::string_view action) const;
    // How long a read may wait for the application.
    void setMessagingTimeout(double seconds) const;

    // Same element of the same application copy.
    friend bool operator==(const AccessibilityElement& a, const AccessibilityElement& b) {
        return a.application_ == b.application_ && a.path_ == b.path_;
    }

private:
    friend AccessibilityElement applicationElement(std::int32_t, std::shared_ptr<Clock>);
    friend AccessibilityElement simulatedApplication(sim::UniversalControlState, std::shared_ptr<Clock>);
    AccessibilityElement(std::shared_ptr<Application> application, std::vector<std::int32_t> path)
        : application_(std::move(application)), path_(std::move(path)) {}

    std::shared_ptr<Application> application_;
    // Empty for the application; then a window index and child indices (-1 steps into a menu).
    std::vector<std::int32_t> path_;
};

// The process of the running application with that bundle identifier; absent when none runs.
// Only the settings application ("com.apple.systempreferences") is known here.
std::optional<std::int32_t> runningApplication(std::string_view bundleIdentifier);

// The application element of a running process, read now from the simulation folder; the clock
// decides when delayed effects of earlier actions show. A process that is not the settings
// application answers every read with "cannot complete".
AccessibilityElement applicationElement(std::int32_t pid, std::shared_ptr<Clock> clock = systemClock());
// An application element over a state kept only in memory (fuzzing, benchmarks).
AccessibilityElement simulatedApplication(sim::UniversalControlState state, std::shared_ptr<Clock> clock = systemClock());

}  // namespace zd::platform
