#pragma once

// The model's room for the recovery runner, the gate that orders its commands, the commands of the hot keys, buttons
// and control requests (restore the Mac's picture, stop, recover the last chosen mode, cut the iPad's keyboard and
// pointer, repair the spare display's record, test the rollback), the hot keys that start them,
// the system's sleep and wake that suspend and resume a recovery, and the re-routing of Sidecar to
// the iPad that asked for it. Main executor only, like the model that owns it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"
#include "ControllerCore/Engine/SidecarEntry.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Recovery/WakeRecovery.hpp"
#include "Platform/SleepWatcher.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::controller {

class AppModel;

class RecoveryActions {
public:
    static constexpr std::string_view stoppedRecoveryText = "已停止本轮自动恢复，保留当前连接；需要时可再次恢复画面。";
    static constexpr std::string_view restoreWaitText = "正在停止恢复或释放 iPad，请等待完成后再恢复画面。";
    static constexpr std::string_view restoreNotReadyText = "恢复画面尚未开始：请先完成配置或等待诊断结束。";
    static constexpr std::string_view restoreRunningText = "本次恢复已在进行，继续等待；不会增加重试次数。";
    static constexpr std::string_view restoreBusyText = "当前操作仍在进行，请等待结果后再恢复画面。";
    static constexpr std::string_view restoreAsleepText = "Mac 正在睡眠，请先唤醒后再恢复画面。";
    static constexpr std::string_view restoreStartedText = "已开始恢复 Mac 画面；可随时停止恢复。";
    static constexpr std::string_view restoreNotStartedText = "恢复尚未开始，请检查当前连接状态。";
    static constexpr std::string_view recoverBusyText = "请先完成当前操作，再恢复连接。";
    static constexpr std::string_view noModeChosenText =
        "尚未选择工作方式。请点“Mac 模式”连接画面，或点“iPad 模式”连接键鼠。";
    static constexpr std::string_view recordRepairingText = "正在核对显示服务并修复记录，现有画面保持。";
    static constexpr std::string_view recordRepairedText =
        "备用屏幕记录已恢复。现在可以再次选择所需模式，连接未自动改变。";
    static constexpr std::string_view recordRepairIncompleteText = "记录修复未完成，现有画面保留。请导出诊断后检查。";
    static constexpr std::string_view buttonSource = "按钮";
    static constexpr std::string_view routingBackupName = "routing/configuration-before-routing-v1.json";
    static constexpr std::string_view routedText = "已按发起连接的 iPad 切换随航目标。";

    explicit RecoveryActions(AppModel& model) : model_(model) {}
    RecoveryActions(const RecoveryActions&) = delete;
    RecoveryActions& operator=(const RecoveryActions&) = delete;

    // The bounded recovery runner, made where the model starts.
    core::WakeRecovery& recovery() const { return *recovery_; }
    void makeRecovery();
    // Orders the restore, stop and release commands.
    core::RecoveryCommandGate& commandGate() { return commandGate_; }
    bool stoppingRecovery() const { return stoppingRecovery_; }
    const std::optional<core::DriftMode>& modeBeforeSleep() const { return modeBeforeSleep_; }
    // The mode to restore after the last sleep is no longer wanted.
    void forgetModeBeforeSleep() { modeBeforeSleep_.reset(); }
    const std::optional<core::SleepRecoveryContinuation>& sleepContinuation() const { return sleepContinuation_; }
    int sleepWakeSerial() const { return sleepWakeSerial_; }
    platform::SleepWatcher* sleepWatcher() const { return sleepWatcher_.get(); }

    // Watches the system's sleep and wake where the environment can.
    void watchSleep();
    // The handlers of the system's sleep and wake; the watcher calls them.
    void systemWillSleep();
    void systemDidWake();

    // Registers the four hot keys through the shell (none in demo or with a read issue).
    void configureDisplayHotKey();
    Awaitable<void> performShortcut(Op op, core::ControllerShortcut shortcut, std::string source);
    // True when a recovery to Mac mode runs afterwards.
    Awaitable<bool> restoreMacDisplay(std::string trigger);
    // Ends the running recovery, suspends automatic recovery and erases the resume intent.
    Awaitable<void> stopRecovery();
    // Recovers the last chosen mode.
    void recoverConnection();
    Awaitable<bool> disconnectInput(Op op);
    Awaitable<void> recoverDisplayRecord(Op op);
    // Passes when an injected failure rolls the iPad switch back to a verified Mac mode.
    Awaitable<bool> runRecoveryTest(Op op);

    // Makes the iPad that asked for Sidecar the configured one, after a preflight proved it can
    // be driven; the configuration before the first re-routing is kept once.
    Awaitable<void> applyRemoteSidecarTarget(Op op, std::string target, std::uint64_t revision);

private:
    static Awaitable<void> wakeTask(std::shared_ptr<AppModel> self, int serial, std::optional<core::DriftMode> mode);
    static Awaitable<void> shortcutTask(std::shared_ptr<AppModel> self, core::ControllerShortcut shortcut);

    AppModel& model_;
    std::unique_ptr<core::WakeRecovery> recovery_;
    core::RecoveryCommandGate commandGate_;
    bool stoppingRecovery_ = false;
    std::unique_ptr<platform::SleepWatcher> sleepWatcher_;
    std::optional<core::DriftMode> modeBeforeSleep_;
    std::optional<core::SleepRecoveryContinuation> sleepContinuation_;
    int sleepWakeSerial_ = 0;
};

}  // namespace zd::controller
