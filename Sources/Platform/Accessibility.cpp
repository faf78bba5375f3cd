#include "Platform/Accessibility.hpp"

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

std::int32_t probeSettingsWindows() {
    sim::registerBuiltInServices();
    try {
        return sim::SimStore::fromEnvironment().get<sim::AccessibilityState>().probe;
    } catch (const std::exception&) {
        return -25204;  // cannot complete
    }
}

}  // namespace zd::platform
