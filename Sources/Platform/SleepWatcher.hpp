#pragma once

// Tells its owner that the system is about to sleep and that it woke, from logind's
// PrepareForSleep signal. While the system is awake it holds a sleep inhibitor in delay mode, so
// logind waits for the owner's sleep handler: the lock is let go only once that handler has
// returned, and taken again on wake, before the wake handler runs.
//
// Both handlers run on the executor given at the start; the watcher belongs to that executor.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace zd::platform {

class SleepWatcher {
public:
    using Handler = std::function<void()>;

    // Watches the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set). Absent when the bus or logind
    // cannot be reached; the caller then hears of no sleep at all.
    static std::unique_ptr<SleepWatcher> logind(asio::any_io_executor executor, Handler willSleep, Handler didWake);

    ~SleepWatcher();
    SleepWatcher(const SleepWatcher&) = delete;
    SleepWatcher& operator=(const SleepWatcher&) = delete;

    // Whether the delay lock is held now.
    bool holdsDelayLock() const;

    struct Core;

private:
    explicit SleepWatcher(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace zd::platform
