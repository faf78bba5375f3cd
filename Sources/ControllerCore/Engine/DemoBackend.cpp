/*
 * Simulates the Mac's links by changing a snapshot in memory, with one selectable fault.
 * Operations write the shared state and inspect returns a copy of it, so a caller sees the effect
 * of a change only by inspecting afterwards. The functions at the end convert faults to and from
 * their texts.
 */
#include "ControllerCore/Engine/DemoBackend.hpp"

#include "ControllerCore/Model/Failure.hpp"

namespace zd::core {

// The state member is declared before clock_, so wall() is called before the pointer is moved
// away; keep that order.
DemoBackend::DemoBackend(std::shared_ptr<Clock> clock)
    : state(LinkState::disconnected, LinkState::disconnected, true, false, clock->wall()), clock_(std::move(clock)) {}

// Every operation is a coroutine that completes without waiting, apart from settle: its failures
// are thrown before the state changes, so the next inspection sees the state as it was.

Awaitable<void> DemoBackend::preflight(Op, DriftMode mode) {
    if (fault == Fault::virtualScreen && mode != DriftMode::sleep) {
        throw ControllerFailure(FailureCode::virtualScreenMissing);
    }
    co_return;
}

Awaitable<ConnectionSnapshot> DemoBackend::inspect(Op, bool) {
    state.checkedAt = clock_->wall();
    co_return state;
}

Awaitable<void> DemoBackend::prepareDisplay(Op) {
    state.virtualReady = true;
    co_return;
}

Awaitable<void> DemoBackend::setSidecar(Op, bool on) {
    // Only connecting fails, so Sidecar can still be switched off under this fault.
    if (on && fault == Fault::connect) {
        throw ControllerFailure(FailureCode::demoTimeout);
    }
    state.sidecar = on ? LinkState::connected : LinkState::disconnected;
    // Each Sidecar request discards the layout, even one that repeats the current state, so
    // configureLayout has to come after it.
    state.layoutReady = false;
    if (on) state.universal = LinkState::disconnected;
    co_return;
}

Awaitable<void> DemoBackend::configureLayout(Op) {
    state.layoutReady = true;
    co_return;
}

Awaitable<void> DemoBackend::setUniversal(Op, bool on) {
    // The request itself succeeds, on or off; the fault shows only at the next inspection.
    if (fault == Fault::unverified) {
        state.universal = LinkState::unknown;
    } else {
        state.universal = on ? LinkState::connected : LinkState::disconnected;
    }
    co_return;
}

Awaitable<void> DemoBackend::requestSleep(Op) { co_return; }

Awaitable<void> DemoBackend::settle(Op op) { co_await zd::sleep(op, settleDuration); }

std::string_view rawValue(DemoBackend::Fault fault) {
    switch (fault) {
        case DemoBackend::Fault::none: return "正常连接";
        case DemoBackend::Fault::connect: return "随航连接失败";
        case DemoBackend::Fault::unverified: return "键鼠状态无法确认";
        case DemoBackend::Fault::virtualScreen: return "虚拟屏幕缺失";
    }
    return {};
}

std::optional<DemoBackend::Fault> demoFaultFromRaw(std::string_view raw) {
    for (auto fault : allDemoFaults)
        if (rawValue(fault) == raw) return fault;
    return std::nullopt;
}

}  // namespace zd::core
