#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zd::core {

// Whether the controller may drive System Settings through the accessibility interface.
enum class AccessibilityReadiness { available, permissionRequired, unavailable };

namespace accessibility {

// Probe results of the accessibility interface that the rule tells apart.
inline constexpr std::int32_t probeSuccess = 0;
inline constexpr std::int32_t probeAPIDisabled = -25211;
inline constexpr std::int32_t probeNoValue = -25212;

// From the process's trust answer and the error code of one probe read.
AccessibilityReadiness readiness(bool trusted, std::int32_t probe);
// true ↔ available, false ↔ permissionRequired, absent ↔ unavailable.
AccessibilityReadiness readiness(std::optional<bool> observation);
std::optional<bool> observation(AccessibilityReadiness state);

std::string title(AccessibilityReadiness state);
std::string detail(AccessibilityReadiness state);

// Returns for available; otherwise a ControllerFailure whose message and remedy are the state's
// title and detail ("ACCESSIBILITY_REQUIRED", "ACCESSIBILITY_UNAVAILABLE").
void requireAvailable(AccessibilityReadiness state);

}  // namespace accessibility
}  // namespace zd::core
