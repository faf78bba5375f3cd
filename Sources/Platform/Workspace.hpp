#pragma once

// Opening a location the way the desktop does: a web address in the user's browser, a settings
// page in the settings application.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform {

inline constexpr std::string_view settingsScheme = "x-apple.systempreferences:";

// True when the location was handed on. Under a simulation folder ($ZENDRIFT_SIM_ROOT) nothing
// is started: each location is recorded in the "workspace" service, and a settings page starts
// the simulated settings application on that page. Otherwise a settings page cannot be opened on
// this system, and anything else goes to xdg-open, which is watched on `watcher` (the program's
// network executor) and reaped when it ends; without a watcher nothing is started, since nothing
// would reap it.
bool openURL(std::string_view url, const asio::any_io_executor& watcher);

// The desktop's own settings program for a system settings page ("x-apple.systempreferences:" and
// the pane): for the Displays pane the desktop's display settings, for the Sharing pane its remote
// desktop settings. `desktops` is $XDG_CURRENT_DESKTOP (names separated by ":", the first
// preferred), `searchPath` is $PATH; nothing when neither names a program found there.
struct SettingsProgram {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};
std::optional<SettingsProgram> desktopSettingsProgram(std::string_view url, std::string_view desktops,
                                                      std::string_view searchPath);

// Starts the desktop's settings program for the page (by this process's environment), watched on
// `watcher` and reaped when it ends; the program started, or nothing when this desktop has none
// for the page or it did not start.
std::optional<std::filesystem::path> openDesktopSettings(std::string_view url, const asio::any_io_executor& watcher);

// Shows the file or folder selected in the desktop's file manager; true when that was handed on.
// Under a simulation folder the path is only recorded ("revealed" in the "workspace" service).
// Otherwise the session's file manager is asked over D-Bus, and without one the folder that
// holds the item is opened, as openURL() opens it.
bool revealInFileManager(const std::filesystem::path& item, const asio::any_io_executor& watcher);

// "file://" and the absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& item);

}  // namespace zd::platform
