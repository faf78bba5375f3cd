#pragma once

// Ending Sidecar locks the iPad, which surprises people who switch to iPad mode: whether to ask
// before such a switch and what to say after it.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.hpp"

namespace zd::core {

struct IPadModeGuidance {
    // The boolean user default with which the person turned the confirmation off.
    static constexpr std::string_view suppressionKey = "ipadModeGuidanceSuppressed";

    static constexpr std::string_view confirmTitle = "切换到 iPad 模式";
    static constexpr std::string_view confirmBody =
        "1. 结束随航后，iPad 会自动锁屏，这是 iPadOS 的安全机制，属于正常现象。\n"
        "2. 在 iPad 上解锁。\n"
        "3. 把 Mac 的指针推出屏幕边缘，移向 iPad 所在的一侧，指针就会出现在 iPad 上。\n"
        "\n"
        "iPad 所在的一侧可在“系统设置 > 显示器”的排列中查看。";
    static constexpr std::string_view confirmButton = "继续切换";
    static constexpr std::string_view cancelButton = "取消";
    static constexpr std::string_view suppressionLabel = "不再提示";
    static constexpr std::string_view successText =
        "已切换到 iPad 模式。iPad 锁屏是正常现象：解锁后，把指针推出屏幕边缘移向 iPad 一侧。";

    // The switch ends a Sidecar session (Sidecar is connected when iPad mode is asked for).
    bool leavingSidecar = false;
    // The person turned the confirmation off.
    bool suppressed = false;
    bool demo = false;

    bool shouldConfirm() const { return leavingSidecar && !suppressed && !demo; }
    // Shown after a successful switch, also when the confirmation is turned off.
    std::optional<std::string> successNotice() const {
        if (!leavingSidecar || demo) return std::nullopt;
        return std::string(successText);
    }

    // The suppression default; missing (or not a boolean) reads as false.
    static bool isSuppressed(const UserDefaults& defaults) { return defaults.boolean(suppressionKey).value_or(false); }
    // Confirmed with "不再提示" ticked.
    static void suppress(UserDefaults& defaults) { defaults.set(suppressionKey, true); }
    // Brings the confirmation back.
    static void showAgain(UserDefaults& defaults) { defaults.remove(suppressionKey); }

    friend bool operator==(const IPadModeGuidance&, const IPadModeGuidance&) = default;
};

}  // namespace zd::core
