#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Model/Modes.hpp"
#include "Support/Error.hpp"
#include "Support/FailureCode.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// The codes whose failure always says the same, with that message and remedy.
struct FixedFailureText {
    FailureCode code;
    std::string_view message;
    std::string_view remedy;
};

inline constexpr auto fixedFailureTexts = std::to_array<FixedFailureText>({
    {FailureCode::appStartFailed, "控制器未能启动", "先手动打开Orvo 助手。"},
    {FailureCode::badAspect, "备用屏幕比例超出支持范围", "使用接近目标 iPad 的横屏宽高比例，例如 4:3。"},
    {FailureCode::configurationUnavailable, "无法读取已保存的配置",
     "在助手中重新读取配置；原配对、配置和恢复意图保留。"},
    {FailureCode::connectionLost, "Mac 显示连接或布局已变化", "点击重试恢复；不会在后台无限重连。"},
    {FailureCode::demoTimeout, "演示：iPad 没有响应随航连接", "解锁 iPad、检查数据线后重试。"},
    {FailureCode::invalidGeneration, "设备切换记录无效", "重新连接后重试。"},
    {FailureCode::invalidRequest, "连接请求无效", "请从 iPad 重新连接。"},
    {FailureCode::nativeBadDevices, "无法唯一识别随航设备", "重新查找设备。"},
    {FailureCode::nativeBadResponse, "内置显示服务返回了无法识别的状态", "重新检查；不会把未知状态当成成功。"},
    {FailureCode::nativeExitFailed, "内置显示服务异常退出", "导出诊断并重试。"},
    {FailureCode::nativeHelperMissing, "应用内置显示服务缺失", "请使用完整的Orvo 助手.app，勿单独移动可执行文件。"},
    {FailureCode::nativeIncompleteState, "内置显示服务的状态不完整或不一致",
     "重新检查显示器；不会将缺失状态推断为已连接。"},
    {FailureCode::realModeRequired, "实机回滚测试需要真实设备配置", "演示模式可使用故障场景选择器。"},
    {FailureCode::recoveryBaselineRequired, "请先连接并核验 Mac 模式",
     "只有真实随航及布局均正常时，才可验证断开后的恢复。"},
    {FailureCode::recoveryConfirmationRequired, "实机回滚测试缺少确认参数",
     "此测试会断开真实随航并尝试恢复；使用 --confirm-recovery-test 明确启动。"},
    {FailureCode::recoveryTestInjected, "实机回滚测试：随航断开后注入一次连接故障",
     "检查操作记录是否恢复了切换前的 Mac 模式。"},
    {FailureCode::responseTimeout, "未收到最终结果，不能认定成功",
     "确认同一账户的控制器正在运行。睡眠请求可能已执行；重新唤醒后查询 status，勿连续重复发送。"},
    {FailureCode::sessionChanged, "用户会话已变化", "重新读取状态。"},
    {FailureCode::sidecarNotReleasable, SidecarReleaseReason::notThisIPad, "在 Orvo 助手主界面点“释放 iPad”。"},
    {FailureCode::sidecarStateUnknown, SidecarReleaseReason::unknownState,
     "稍后重试；需要立即释放时在 Orvo 助手主界面点“释放 iPad”。"},
    {FailureCode::sleepConfirmationRequired, "睡眠命令缺少确认参数", "使用 sleep --confirm-sleep 明确请求本机睡眠。"},
    {FailureCode::sleepRejected, "macOS 未接受睡眠请求", "请检查当前连接；如画面未恢复，可点击“恢复 Mac 画面”。"},
    {FailureCode::staleRequest, "命令已过期，未执行", "重新发起命令。"},
    {FailureCode::stowDisconnectUnverified, "随航尚未结束，Mac 未进入睡眠", "当前收起已停止；检查连接后重试。"},
    {FailureCode::stowStateUnknown, "暂时无法确认随航状态，尚未睡眠", "检查连接后再收起；当前连接未改动。"},
    {FailureCode::targetListTooLarge, "发现的 iPad 过多", "减少附近未使用设备后重试。"},
    {FailureCode::targetRequired, "需要识别当前 iPad", "请更新 iPad 客户端并在本机选择一次随航目标。"},
    {FailureCode::targetUnavailable, "Mac 暂未找到当前 iPad",
     "请保持当前 iPad 解锁、两端 Wi-Fi 与蓝牙开启；可在 iPad 中重新选择本机目标。不会连接其他 iPad。"},
    {FailureCode::ucClickFailed, "无法执行通用控制连接操作", "检查辅助功能权限，并在显示器设置中确认目标设备可见。"},
    {FailureCode::ucDisabled, "通用控制总开关尚未开启",
     "在显示器设置的高级选项中开启键盘与指针共享，然后重试。当前连接未改动。"},
    {FailureCode::ucDisconnectUnverified, "未能确认键鼠连接已断开", "重新检查连接标记；未知状态不会按断开成功处理。"},
    {FailureCode::ucNotVerified, "通用控制未出现预期的连接标记",
     "确认两台设备已解锁，同一 Apple 账户且已启用接力；重试或恢复 Mac 模式。"},
    {FailureCode::ucStillActive, "通用控制仍显示已连接", "重新检查键鼠连接后重试；不会重复点击已操作的菜单。"},
    {FailureCode::ucTargetNotFound, "未能在“连接键盘和鼠标”区域找到目标 iPad",
     "确认设备名称、唤醒与解锁状态及通用控制开关。若设备可见但仍失败，当前系统界面需要适配。"},
    {FailureCode::ucUnsupported, "这台 Mac 不支持通用控制", "检查设备和 macOS 兼容性。当前连接未改动。"},
    {FailureCode::virtualNotReady, "内置备用屏幕没有创建成功",
     "检查本用户 Application Support/Zendrift Controller/native-display/agent.log；此时不会断开随航。"},
    {FailureCode::virtualRecordMissing, "备用屏幕已存在，但缺少可核对的尺寸记录",
     "可以尝试修复记录：核对本应用显示服务的身份后，由它恢复自身记录，现有画面会保留。无法确认时不会结束或"
     "重建屏幕。"},
    {FailureCode::virtualScreenMissing, "演示：备用虚拟屏幕不存在", "完成虚拟屏幕配置后重试。"},
    {FailureCode::wakeRecoveryTimeout, "唤醒恢复已达到时间上限",
     "解锁两台设备后手动重试；检查是否有其他 Mac 连接同一 iPad。"},
    {FailureCode::wakeRecoveryUnstable, "唤醒恢复多次尝试后仍不稳定",
     "已停止自动重连。解锁设备，检查其他 Mac 的通用控制，再手动重试或恢复 Mac 模式。"},
});

consteval const FixedFailureText* findFixedFailureText(FailureCode code) {
    for (const auto& entry : fixedFailureTexts)
        if (entry.code == code) return &entry;
    return nullptr;
}

// A code with its one fixed message and remedy; any other code does not compile here.
class FixedFailureCode {
public:
    consteval FixedFailureCode(FailureCode code) : text_(findFixedFailureText(code)) {
        if (!text_) throw "this failure code has no fixed message and remedy";
    }
    const FixedFailureText& text() const { return *text_; }

private:
    const FixedFailureText* text_;
};

// A code whose message and remedy the throw site says; a code with a fixed pair does not compile
// here, so that its pair stays the one above.
class TextedFailureCode {
public:
    consteval TextedFailureCode(FailureCode code) : code_(code) {
        if (findFixedFailureText(code)) throw "this failure code has its fixed message and remedy";
    }
    FailureCode code() const { return code_; }

private:
    FailureCode code_;
};

// The controller's one error type: a stable code, what went wrong and what the user should do.
// what() is the message, never the code.
class ControllerFailure : public Error {
public:
    ControllerFailure(FixedFailureCode code);
    ControllerFailure(TextedFailureCode code, std::string message, std::string remedy);
    // A failure whose code came as text (another program's reply, a stored record, a test's
    // stand-in): the text is kept as it came, known to this build or not.
    static ControllerFailure reported(std::string code, std::string message, std::string remedy);

    // Absent for a code this build does not know.
    std::optional<FailureCode> code() const { return code_; }
    // The code as files and the wire carry it.
    const std::string& codeText() const { return codeText_; }
    const std::string& message() const { return message_; }
    const std::string& remedy() const { return remedy_; }
    const std::string& errorDescription() const { return message_; }

    static ControllerFailure fromJson(const Json& j);
    Json toJson() const;

private:
    friend struct json::FieldAccess;
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    ControllerFailure(std::optional<FailureCode> code, std::string codeText, std::string message, std::string remedy);

    std::optional<FailureCode> code_;
    std::string codeText_;
    std::string message_;
    std::string remedy_;
};

inline constexpr const char* operationFailedRemedy = "检查诊断记录，然后重试。";

// Any error as a ControllerFailure: a ControllerFailure unchanged, anything else "OPERATION_FAILED"
// with the error's own description.
ControllerFailure normalizeFailure(const std::exception& error);
ControllerFailure normalizeFailure(std::exception_ptr error);

// The error when it is a ControllerFailure; absent for any other error.
std::optional<ControllerFailure> controllerFailure(const std::exception_ptr& error);

// The code of the error when it is a ControllerFailure with a code this build knows.
std::optional<FailureCode> failureCode(const std::exception_ptr& error);

}  // namespace zd::core
