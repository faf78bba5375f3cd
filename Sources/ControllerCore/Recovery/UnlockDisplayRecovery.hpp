#pragma once

// Offers the Mac's unlock screen on the iPad through Sidecar while the Mac is locked, within a
// time and attempt budget of its own. It never unlocks anything and never connects outside the
// locked session of the user who runs the controller. Main executor only; the caller waits for
// each step before it starts the next, and keeps the object alive while a step runs.

#include <memory>
#include <optional>

#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::core {

struct UnlockDisplayObservation {
    bool connected = false;    // Sidecar is connected to the iPad
    bool available = false;    // the iPad is available as a Sidecar device
    bool layoutReady = false;  // the Sidecar screen's layout is in order
    friend bool operator==(const UnlockDisplayObservation&, const UnlockDisplayObservation&) = default;
};

// The system side, implemented by the native backend.
class UnlockDisplayBackend {
public:
    virtual ~UnlockDisplayBackend() = default;
    // True only while the console session is the controller user's own and it is locked.
    virtual bool isOwnLockedSession() = 0;
    // Keeps the display awake for at most that long; called again at every step with the time
    // left, so it must be repeatable. May throw.
    virtual void beginUnlockDisplay(double seconds) = 0;
    virtual Awaitable<UnlockDisplayObservation> observeUnlockDisplay(Op op) = 0;
    virtual Awaitable<void> connectUnlockDisplay(Op op) = 0;
    // Releases whatever beginUnlockDisplay holds; harmless when nothing is held.
    virtual void endUnlockDisplay() noexcept = 0;
};

class UnlockDisplayRecovery {
public:
    UnlockDisplayRecovery(std::shared_ptr<UnlockDisplayBackend> backend, WakeRecoveryPolicy policy);
    UnlockDisplayRecovery(const UnlockDisplayRecovery&) = delete;
    UnlockDisplayRecovery& operator=(const UnlockDisplayRecovery&) = delete;

    // Looks at the session and the iPad once and does at most one action. Fails only with
    // Cancelled; every other failure ends up in the status. While it works, the operation's
    // deadline is the recovery's own budget, whatever the caller bound.
    Awaitable<void> step(Op op);
    // Ends the recovery from outside; the status keeps showing its last state. Harmless twice.
    void close();

    const UnlockDisplayStatus& status() const { return status_; }

private:
    Awaitable<void> body(Op op, double timeLeft);
    void finish(const char* detail);
    void setState(const char* state, const char* detail);

    std::shared_ptr<UnlockDisplayBackend> backend_;
    WakeRecoveryPolicy policy_;
    std::optional<double> started_;
    double nextAttempt_ = 0;
    bool closed_ = false;
    UnlockDisplayStatus status_;
};

}  // namespace zd::core
