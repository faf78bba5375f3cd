#pragma once

// Small checks that feed the connection environment, the set-up windows and the native backend.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "Support/Async.hpp"
#include "Support/Json.hpp"
#include "Support/Op.hpp"

namespace zd::core {

// Whether the Mac's Bluetooth is on, read from the system profiler. Absent when it cannot be told;
// never "off" for a state that could not be read.
namespace BluetoothPowerReader {
inline constexpr std::string_view profiler = "/usr/sbin/system_profiler";
inline constexpr double timeout = 3;
const std::vector<std::string>& arguments();
std::optional<bool> parse(std::string_view output);
Awaitable<std::optional<bool>> read(Op op, ProcessRunner::Function runner);
}  // namespace BluetoothPowerReader

enum class ScreenSharingReadiness { unknown, checking, responsive, unresponsive };

namespace screenSharing {
std::string title(ScreenSharingReadiness r);
std::string detail(ScreenSharingReadiness r);
inline bool isServiceResponsive(ScreenSharingReadiness r) { return r == ScreenSharingReadiness::responsive; }
// A port that answers says nothing about the account.
inline bool isAccountAccessVerified(ScreenSharingReadiness) { return false; }
inline bool needsUserAction(ScreenSharingReadiness r) {
    return r == ScreenSharingReadiness::unknown || r == ScreenSharingReadiness::unresponsive;
}
}  // namespace screenSharing

namespace ScreenSharingProbe {
inline constexpr std::string_view host = "127.0.0.1";
inline constexpr int port = 5900;
inline constexpr int connectTimeoutSeconds = 1;
inline constexpr double processTimeout = 2;
inline constexpr std::string_view tool = "/usr/bin/nc";
const std::vector<std::string>& arguments();
ScreenSharingReadiness readiness(std::int32_t exitStatus);
ScreenSharingReadiness readinessForProbeError();
}  // namespace ScreenSharingProbe

// Retries the display-layout step while the agent answers "DISPLAY_NOT_READY", within a window.
namespace DisplayLayoutReadiness {
using Operation = std::function<Awaitable<void>(Op)>;
Awaitable<void> apply(Op op, double timeout, double retryInterval, Operation operation);
}  // namespace DisplayLayoutReadiness

// One confirmed readiness check that a mode switch within 2 s may reuse once.
class ReadinessReuse {
public:
    static constexpr double window = 2;

    void record(const WakeReadiness& readiness, DriftMode mode, std::string_view deviceID, double at);
    bool consume(DriftMode mode, std::string_view deviceID, double at);

private:
    struct Confirmed {
        DriftMode mode;
        std::string deviceID;
        double at;
    };
    std::optional<Confirmed> confirmed_;
};

}  // namespace zd::core

template <>
struct zd::json::EnumRaw<zd::core::ScreenSharingReadiness> {
    static constexpr std::array table{
        std::pair{zd::core::ScreenSharingReadiness::unknown, std::string_view("unknown")},
        std::pair{zd::core::ScreenSharingReadiness::checking, std::string_view("checking")},
        std::pair{zd::core::ScreenSharingReadiness::responsive, std::string_view("responsive")},
        std::pair{zd::core::ScreenSharingReadiness::unresponsive, std::string_view("unresponsive")}};
};
