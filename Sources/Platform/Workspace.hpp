#pragma once

// Opening a location the way the desktop does: a web address in the user's browser, a settings
// page in the settings application.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace zd::platform {

inline constexpr std::string_view settingsScheme = "x-apple.systempreferences:";

// True when the location was handed on. Under a simulation folder ($ZENDRIFT_SIM_ROOT) nothing
// is started: each location is recorded in the "workspace" service, and a settings page starts
// the simulated settings application on that page. Otherwise a settings page cannot be opened on
// this system, and anything else goes to xdg-open, which is watched on `watcher` (the program's
// network executor) and reaped when it ends; without a watcher nothing is started, since nothing
// would reap it.
bool openURL(std::string_view url, const asio::any_io_executor& watcher);

// Shows the file or folder selected in the desktop's file manager; true when that was handed on.
// Under a simulation folder the path is only recorded ("revealed" in the "workspace" service).
// Otherwise the session's file manager is asked over D-Bus, and without one the folder that
// holds the item is opened, as openURL() opens it.
bool revealInFileManager(const std::filesystem::path& item, const asio::any_io_executor& watcher);

// "file://" and the absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& item);

}  // namespace zd::platform
