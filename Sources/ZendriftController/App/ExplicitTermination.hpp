#pragma once

// Whether the application may really end: closing the main window or a termination request from
// elsewhere only hides the window, unless one of the routes that quit set this first (the quit
// command through the shell's termination request, the sheet's dismissal after a deferred quit,
// the updater's relaunch, SIGTERM, SIGINT and the session's end). The application delegate
// derives from this, so the flag reads as ControllerAppDelegate::explicitTerminationRequested.

#include <atomic>

namespace zd::controller {

class ControllerAppDelegateFlags {
public:
    // Lock-free, so that a signal handler may set it too.
    static inline std::atomic<bool> explicitTerminationRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace zd::controller
