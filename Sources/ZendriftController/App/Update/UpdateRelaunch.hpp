#pragma once

// The relaunch after an installed update: the new tree's controller starts in a session of its
// own, marked in its environment as the updater's relaunch, so that it waits (bounded) for the old
// controller's instance lock instead of handing over to it with "reopen" and exiting.

#include <filesystem>
#include <string_view>

namespace zd::controller::update {

namespace UpdateRelaunch {

inline constexpr const char* environmentKey = "ZENDRIFT_UPDATE_RELAUNCH";
// How long the relaunched controller waits for the old one to let go of the lock.
inline constexpr double lockWaitSeconds = 20;

// Starts "Contents/MacOS/zendrift-controller" of the bundle; throws LaunchError.
void start(const std::filesystem::path& bundle);
// This process was started by start().
bool isRelaunch();

}  // namespace UpdateRelaunch

}  // namespace zd::controller::update
