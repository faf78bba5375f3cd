#pragma once

#include <cstdint>

namespace zd::platform {

// Whether this process may script other applications' windows.
bool isAccessibilityTrusted();
// The error code of one probe read of the settings application's windows: 0 success, -25211
// scripting disabled for this process, -25212 no value.
std::int32_t probeSettingsWindows();

}  // namespace zd::platform
