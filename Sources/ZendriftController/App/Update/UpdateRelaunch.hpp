#pragma once

// The relaunch after an installed update: the new tree's controller starts in a session of its
// own, marked in its environment as the updater's relaunch, so that it waits (bounded) for the old
// controller's instance lock instead of handing over to it with "reopen" and exiting.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <utility>

namespace zd::controller::update {

namespace UpdateRelaunch {

inline constexpr const char* environmentKey = "ZENDRIFT_UPDATE_RELAUNCH";
// How long the relaunched controller waits for the old one to let go of the lock.
inline constexpr double lockWaitSeconds = 20;

// Starts "Contents/MacOS/zendrift-controller" of the bundle; throws LaunchError.
void start(const std::filesystem::path& bundle);
// This process was started by start().
bool isRelaunch();

// The relaunched controller's claim of the instance lock: the old controller quits just after
// starting it, so a claim that finds the lock taken (an empty result) is tried again after each
// pause until lockWaitSeconds of pauses have passed; the last result is returned, empty when the
// old controller never let go.
inline constexpr std::chrono::milliseconds lockRetryPause{50};
template <class Claim, class Pause>
auto awaitLock(Claim&& claim, Pause&& pause, double seconds = lockWaitSeconds) {
    const auto bound = std::chrono::duration<double>(seconds);
    std::chrono::milliseconds paused{0};
    for (;;) {
        auto held = claim();
        if (held || paused >= bound) return held;
        pause(lockRetryPause);
        paused += lockRetryPause;
    }
}
template <class Claim>
auto awaitLock(Claim&& claim) {
    return awaitLock(std::forward<Claim>(claim), [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace UpdateRelaunch

}  // namespace zd::controller::update
