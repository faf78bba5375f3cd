#pragma once

// Opening a location the way the desktop does: a web address in the user's browser, a settings
// page in the settings application.

#include <string_view>

namespace zd::platform {

inline constexpr std::string_view settingsScheme = "x-apple.systempreferences:";

// True when the location was handed on. Under a simulation folder ($ZENDRIFT_SIM_ROOT) nothing
// is started: each location is recorded in the "workspace" service, and a settings page starts
// the simulated settings application on that page. Otherwise a settings page cannot be opened on
// this system, and anything else goes to xdg-open.
bool openURL(std::string_view url);

}  // namespace zd::platform
