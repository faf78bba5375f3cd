#pragma once

// A backend that only changes an in-memory snapshot, so the whole engine (verification, rollback,
// recovery) runs without the native agent, Sidecar or Universal Control. A settable fault makes
// one kind of failure happen on demand. Main executor only.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "ControllerCore/Engine/ControllerBackend.hpp"
#include "Support/Clock.hpp"

namespace zd::core {

class DemoBackend final : public ControllerBackend {
public:
    enum class Fault {
        none,        // nothing fails
        connect,     // every request to connect Sidecar fails
        unverified,  // Universal Control reads unknown after every switch
        virtualScreen,  // the spare display is missing at preflight of Mac and iPad mode
    };

    // How long settle() waits for a simulated link change.
    static constexpr std::chrono::nanoseconds settleDuration{300'000'000};

    // The state starts with both links disconnected, the spare display ready and no layout.
    explicit DemoBackend(std::shared_ptr<Clock> clock);

    // Both are read by each operation as it runs; a change takes effect at the next one.
    Fault fault = Fault::none;
    ConnectionSnapshot state;

    Awaitable<void> preflight(Op op, DriftMode mode) override;
    Awaitable<ConnectionSnapshot> inspect(Op op, bool probeUniversal) override;
    Awaitable<void> prepareDisplay(Op op) override;
    Awaitable<void> setSidecar(Op op, bool on) override;
    Awaitable<void> configureLayout(Op op) override;
    Awaitable<void> setUniversal(Op op, bool on) override;
    Awaitable<void> requestSleep(Op op) override;
    Awaitable<void> settle(Op op) override;

private:
    std::shared_ptr<Clock> clock_;
};

// In the order the fault picker lists them.
inline constexpr std::array<DemoBackend::Fault, 4> allDemoFaults{
    DemoBackend::Fault::none, DemoBackend::Fault::connect, DemoBackend::Fault::unverified,
    DemoBackend::Fault::virtualScreen};

// The text the picker shows, which is also the fault's raw value.
std::string_view rawValue(DemoBackend::Fault fault);
// Exactly the four texts; absent for any other.
std::optional<DemoBackend::Fault> demoFaultFromRaw(std::string_view raw);

}  // namespace zd::core

template <>
struct std::hash<zd::core::DemoBackend::Fault> {
    std::size_t operator()(zd::core::DemoBackend::Fault f) const noexcept {
        return std::hash<std::string_view>{}(zd::core::rawValue(f));
    }
};
