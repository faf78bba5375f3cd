#pragma once

// The engine's view of the system: every change of the Mac's links goes through one of these
// operations. The native backend drives the real system; the demo backend simulates it.

#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::core {

// Every operation runs on the main executor, one at a time, and takes the operation context of the
// step that calls it, so the caller's deadline, cancellation and connection permission reach it.
// Failures the user should see are ControllerFailure; a cancelled operation ends with Cancelled.
class ControllerBackend {
public:
    virtual ~ControllerBackend() = default;

    // Called once at the start of every transition; a failure refuses the mode and changes nothing.
    virtual Awaitable<void> preflight(Op op, DriftMode mode) = 0;
    // A fresh snapshot, changing no link. With probeUniversal the backend also takes a live
    // Universal Control reading where it can; without, that link may read unknown.
    virtual Awaitable<ConnectionSnapshot> inspect(Op op, bool probeUniversal) = 0;
    // Makes the spare virtual display ready.
    virtual Awaitable<void> prepareDisplay(Op op) = 0;
    // Asks for Sidecar to the configured iPad on or off; success is no proof, the engine inspects.
    virtual Awaitable<void> setSidecar(Op op, bool on) = 0;
    // Arranges the displays for Mac mode: the iPad as main screen, mirrored with the spare display.
    virtual Awaitable<void> configureLayout(Op op) = 0;
    // Asks for Universal Control to the iPad on or off; verified by a later inspection.
    virtual Awaitable<void> setUniversal(Op op, bool on) = 0;
    // Asks the Mac to sleep; returning means the request was made, not that the Mac slept.
    virtual Awaitable<void> requestSleep(Op op) = 0;
    // Waits until a link change has taken effect.
    virtual Awaitable<void> settle(Op op) = 0;
};

}  // namespace zd::core
