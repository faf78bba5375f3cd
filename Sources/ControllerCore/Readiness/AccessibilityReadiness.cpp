/*
 * Reduces what is known about the accessibility permission to three states and gives each its
 * texts. A state comes either from a trust answer with a probe's error code or from an optional
 * bool, and observation turns it back into that bool, so it can be kept as a plain fact and
 * rebuilt later. requireAvailable turns the two states other than available into exceptions, for
 * callers that can't go on without the permission.
 */
#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"

#include "ControllerCore/Model/Failure.hpp"

namespace zd::core::accessibility {

// The probe outweighs the trust answer: success means available even when trusted is false, and
// probeAPIDisabled means permissionRequired even when it is true. An error code not listed here
// gives unavailable.
AccessibilityReadiness readiness(bool trusted, std::int32_t probe) {
    if (probe == probeSuccess) return AccessibilityReadiness::available;
    if (probe == probeAPIDisabled) return AccessibilityReadiness::permissionRequired;
    // Only here does trusted decide, because a missing value alone doesn't show whether access is
    // allowed.
    if (probe == probeNoValue) return trusted ? AccessibilityReadiness::available : AccessibilityReadiness::unavailable;
    return AccessibilityReadiness::unavailable;
}

AccessibilityReadiness readiness(std::optional<bool> observation) {
    // Absent must stay apart from false; otherwise the user would be told to grant a permission
    // that may already be on.
    if (!observation) return AccessibilityReadiness::unavailable;
    return *observation ? AccessibilityReadiness::available : AccessibilityReadiness::permissionRequired;
}

std::optional<bool> observation(AccessibilityReadiness state) {
    switch (state) {
        case AccessibilityReadiness::available:
            return true;
        case AccessibilityReadiness::permissionRequired:
            return false;
        case AccessibilityReadiness::unavailable:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string title(AccessibilityReadiness state) {
    switch (state) {
        case AccessibilityReadiness::available:
            return "辅助功能检查通过";
        case AccessibilityReadiness::permissionRequired:
            return "需要开启辅助功能";
        case AccessibilityReadiness::unavailable:
            return "暂时无法确认辅助功能状态";
    }
    return {};
}

std::string detail(AccessibilityReadiness state) {
    switch (state) {
        case AccessibilityReadiness::available:
            return "当前可以读取系统界面。连接时还会核验具体的键鼠控制结果。";
        case AccessibilityReadiness::permissionRequired:
            return "请在系统设置 → 隐私与安全性 → 辅助功能（部分系统称为“设备控制和数据访问”）中允许 Orvo "
                   "助手；若已经开启，请关闭后重新开启，再重新打开助手。";
        case AccessibilityReadiness::unavailable:
            return "请重新检查；若刚修改过权限而状态仍未更新，请保存设置后重新打开助手。";
    }
    return {};
}

void requireAvailable(AccessibilityReadiness state) {
    switch (state) {
        case AccessibilityReadiness::available:
            return;
        case AccessibilityReadiness::permissionRequired:
            throw ControllerFailure(FailureCode::accessibilityRequired, title(state), detail(state));
        case AccessibilityReadiness::unavailable:
            throw ControllerFailure(FailureCode::accessibilityUnavailable, title(state), detail(state));
    }
}

}  // namespace zd::core::accessibility
