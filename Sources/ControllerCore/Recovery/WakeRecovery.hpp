#pragma once

// Brings the last verified mode back after wake, unlock, reconnection or a restart of the
// controller, within fixed time and attempt budgets: it waits while the Mac is locked (with the
// connection budget paused, optionally offering the unlock screen on the iPad), then samples the
// links through the engine, restarts the engine's transition when a sample does not verify, and
// succeeds only once the mode has stayed verified long enough. Main executor only.
//
// The owner holds the WakeRecovery; a running task keeps the recovery's state alive until it
// ends, and destroying the WakeRecovery cancels the task.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Recovery/UnlockDisplayRecovery.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "Support/Published.hpp"

namespace zd::core {

class WakeRecovery {
public:
    // Whether the user session is unlocked and in front; absent when that cannot be told. Only
    // true counts as unlocked.
    using SessionReady = std::function<std::optional<bool>()>;
    // Whether the connection conditions for the mode are met.
    using Readiness = std::function<Awaitable<WakeReadiness>(Op)>;

    // Runs are started on the executor.
    explicit WakeRecovery(asio::any_io_executor executor);
    ~WakeRecovery();
    WakeRecovery(const WakeRecovery&) = delete;
    WakeRecovery& operator=(const WakeRecovery&) = delete;

    const WakeRecoveryStatus& status() const;
    // A run was started and its task has not finished.
    bool isActive() const;
    [[nodiscard]] Subscription observeStatus(std::function<void(const WakeRecoveryStatus&)> f);
    [[nodiscard]] Subscription observeActive(std::function<void(const bool&)> f);

    // Starts a run for the mode (sleep is ignored) and returns at once; a running one is cancelled
    // and the new one starts once it has ended. The run keeps op's clock and values (its Sidecar
    // connection permission stays in force for the transitions the run starts) but not its
    // deadline or cancellation. With an unlock-display backend the run offers the unlock screen
    // from its beginning.
    void start(Op op, DriftMode mode, std::shared_ptr<TransitionEngine> engine, WakeRecoveryPolicy policy,
               std::string trigger, SessionReady sessionReady,
               std::shared_ptr<UnlockDisplayBackend> unlockDisplayBackend, Readiness readiness);
    // Asks the running run to stop; it shows "cancelling" until it has.
    void cancel();
    // cancel(), then waits until the run has ended.
    Awaitable<void> stop();
    Awaitable<void> waitUntilFinished();
    // Lets a run that is waiting for its first unlock offer the unlock screen after all.
    void enableUnlockDisplay(std::shared_ptr<UnlockDisplayBackend> backend);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zd::core
