/*
 * Turns outside evidence into readiness answers: system profiler JSON into a Bluetooth power
 * state, an exit status into a screen sharing state, and repeated display-layout attempts into
 * success or the last failure. The Bluetooth reader builds its arguments, awaits the runner it is
 * given and parses the output, answering "absent" whenever the evidence is unclear. The layout
 * retry loop is bounded by its own window and by the operation's deadline. The reuse record holds
 * one confirmed check, which the next query takes out whether or not it matches.
 */
#include "ControllerCore/Readiness/ReadinessProbes.hpp"

#include <algorithm>
#include <cctype>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Support/Cancellation.hpp"
#include "Support/Text.hpp"

namespace zd::core {

namespace BluetoothPowerReader {

const std::vector<std::string>& arguments() {
    static const std::vector<std::string> args{"-json", "-detailLevel", "mini", "SPBluetoothDataType"};
    return args;
}

std::optional<bool> parse(std::string_view output) {
    Json j;
    try {
        j = json::parse(output);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    const auto section = j.find("SPBluetoothDataType");
    // Exactly one entry is accepted; with none or several there is no single controller to answer
    // for.
    if (section == j.end() || !section->is_array() || section->size() != 1 || !(*section)[0].is_object())
        return std::nullopt;
    const auto& element = (*section)[0];
    const auto properties = element.find("controller_properties");
    if (properties == element.end() || !properties->is_object()) return std::nullopt;
    const auto state = properties->find("controller_state");
    if (state == properties->end() || !state->is_string()) return std::nullopt;
    const auto& s = state->get_ref<const std::string&>();
    // Only these two exact spellings are an answer; a new or differently cased value reads as
    // unknown, not as off.
    if (s == "attrib_on") return true;
    if (s == "attrib_off") return false;
    return std::nullopt;
}


Awaitable<std::optional<bool>> read(Op op, ProcessRunner::Function runner) {
    std::exception_ptr error;
    ProcessResult result;
    try {
        ProcessResult ran = co_await runner(op, std::string(profiler), arguments(), timeout);
        result = std::move(ran);
        // Inside the try, so a budget failure goes through the same sorting as a runner failure.
        OperationBudget::check(op);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // The order matters: cancellation passes through first, then the operation's own budget
        // may throw in place of the runner's error, and a wake recovery time-out is passed on.
        // What remains says nothing about Bluetooth.
        if (isCancellation(error)) std::rethrow_exception(error);
        OperationBudget::check(op);
        if (failureCode(error) == FailureCode::wakeRecoveryTimeout) std::rethrow_exception(error);
        co_return std::nullopt;  // the runner's time-out, a launch failure: cannot tell
    }
    if (result.status != 0) co_return std::nullopt;
    co_return parse(result.output);
}

}  // namespace BluetoothPowerReader

namespace screenSharing {

std::string title(ScreenSharingReadiness r) {
    switch (r) {
        case ScreenSharingReadiness::unknown: return "屏幕共享状态未知";
        case ScreenSharingReadiness::checking: return "正在检查屏幕共享";
        case ScreenSharingReadiness::responsive: return "屏幕共享服务有响应";
        case ScreenSharingReadiness::unresponsive: return "未检测到屏幕共享";
    }
    return {};
}

std::string detail(ScreenSharingReadiness r) {
    switch (r) {
        case ScreenSharingReadiness::unknown: return "暂时无法确认屏幕共享状态。请重新检查，或到系统设置中查看。";
        case ScreenSharingReadiness::checking: return "正在检查，请稍候。";
        case ScreenSharingReadiness::responsive:
            return "已检测到本机共享服务，不代表账户已验证或已允许访问；首次连接仍需验证 Mac 登录密码（账户未设置密码时可选择“此账户没有密码”）。";
        case ScreenSharingReadiness::unresponsive:
            return "未检测到屏幕共享。请开启屏幕共享并检查是否允许当前账户访问，然后重新检查。";
    }
    return {};
}

}  // namespace screenSharing

namespace ScreenSharingProbe {

// With -z, nc connects without sending data, and -w bounds the wait in seconds. The list is built
// on the first call and shared afterwards.
const std::vector<std::string>& arguments() {
    static const std::vector<std::string> args{"-z", "-w", std::to_string(connectTimeoutSeconds), std::string(host),
                                               std::to_string(port)};
    return args;
}

ScreenSharingReadiness readiness(std::int32_t exitStatus) {
    // Any non-zero status counts as unresponsive, whether the connection was refused or timed out.
    return exitStatus == 0 ? ScreenSharingReadiness::responsive : ScreenSharingReadiness::unresponsive;
}

ScreenSharingReadiness readinessForProbeError() { return ScreenSharingReadiness::unknown; }

}  // namespace ScreenSharingProbe

namespace DisplayLayoutReadiness {


Awaitable<void> apply(Op op, double timeout, double retryInterval, Operation operation) {
    // A negative timeout becomes an empty window, which still allows one attempt, because the
    // window is tested after a failure and not before the first try.
    const double windowEnd = OperationBudget::now(op) + std::max(timeout, 0.0);
    OperationBudget::check(op);
    while (true) {
        std::exception_ptr failure;
        try {
            co_await operation(op);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        // Other failures end the loop at once, unchanged.
        if (failureCode(failure) != FailureCode::displayNotReady) std::rethrow_exception(failure);
        const double failedAt = OperationBudget::now(op);
        if (failedAt >= windowEnd) std::rethrow_exception(failure);

        OperationBudget::check(op);
        // The floor of 1 ms keeps a zero or negative interval from spinning. With a 5 s window, a
        // 2 s interval and a failure at 4.2 s, the pause is cut to 0.8 s.
        double pause = std::min(windowEnd - failedAt, std::max(retryInterval, 0.001));
        // Waking no later than the deadline lets the check after the sleep report it promptly.
        if (const auto deadline = OperationBudget::deadline(op)) pause = std::min(pause, *deadline - OperationBudget::now(op));
        co_await zd::sleep(op, std::max(0.0, pause));
        OperationBudget::check(op);
        // When the pause used up the window, the last failure is reported without another attempt.
        if (OperationBudget::now(op) >= windowEnd) std::rethrow_exception(failure);
    }
}

}  // namespace DisplayLayoutReadiness


void ReadinessReuse::record(const WakeReadiness& readiness, DriftMode mode, std::string_view deviceID, double at) {
    if (readiness.isReady() && !deviceID.empty()) {
        confirmed_ = Confirmed{mode, text::asciiLowercase(deviceID), at};
    } else {
        // A check that is not ready, or has no device to tie it to, also erases an earlier
        // confirmation.
        confirmed_.reset();
    }
}

bool ReadinessReuse::consume(DriftMode mode, std::string_view deviceID, double at) {
    // Emptied before any comparison, so a query for the wrong mode or device spends the
    // confirmation too.
    const auto c = std::exchange(confirmed_, std::nullopt);
    if (!c) return false;
    const double age = at - c->at;
    // Recorded at 10 s, it serves a query at 11.9 s but not one at 12 s. A negative age, from a
    // time before the recording, is refused.
    return c->mode == mode && c->deviceID == text::asciiLowercase(deviceID) && age >= 0 && age < window;
}

}  // namespace zd::core
