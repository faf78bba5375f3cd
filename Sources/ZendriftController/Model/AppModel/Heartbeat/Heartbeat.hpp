#pragma once

// The model's room for the heartbeat: the 0.5 s timer that publishes the handoff status and then
// beats, the beat itself (the control-request pass, the end of a recovery, the two start-up
// decisions, the periodic refreshes and the repair of a lost Mac-mode connection), and the one
// entry that starts every recovery run, with the trigger words that say what it may do. Main
// executor only, like the model that owns it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Recovery/WakeRecovery.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Op.hpp"
#include "Support/Uuid.hpp"

namespace zd::controller {

class AppModel;

class Heartbeat {
public:
    static constexpr double heartbeatInterval = 0.5;

    static constexpr std::string_view wakeTrigger = "唤醒";
    static constexpr std::string_view relaunchTrigger = "应用重开";
    static constexpr std::string_view connectionChangeTrigger = "显示连接变化";
    static constexpr std::string_view startupRelayTrigger = "iPad 开机登录接力";
    static constexpr std::string_view hotKeyTrigger = "全局快捷键";
    static constexpr std::string_view restoreTrigger = "恢复画面";
    static constexpr std::string_view restoreCommandTrigger = "恢复画面命令";
    static constexpr std::string_view manualTrigger = "手动等待";
    static constexpr std::string_view suspendedRecoveryText =
        "本轮已停止自动恢复，唤醒不会重新连接随航；需要连接时请手动恢复 Mac 画面。";
    static core::WakeRecoveryPolicy recoveryPolicy() { return {}; }

    explicit Heartbeat(AppModel& model) : model_(model) {}
    ~Heartbeat() { timer_.cancel(); }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    int tick() const { return tick_; }
    // The control-request pass the heartbeat awaits first; none until the service installs it.
    void setRequestPass(std::function<Awaitable<void>()> pass) { requestPass_ = std::move(pass); }
    // Arms the timer; every firing arms it again.
    void scheduleTimer();
    // One heartbeat; a firing that finds another running returns at once.
    Awaitable<void> beat();
    // The one entry of every recovery run; returns without effect when a guard refuses.
    void startRecovery(core::DriftMode mode, std::string trigger);

private:
    void timerFired();
    static Awaitable<void> timerTask(std::shared_ptr<AppModel> self);
    static Awaitable<core::WakeReadiness> recoveryReadiness(std::weak_ptr<AppModel> model, Op op, core::DriftMode mode);

    AppModel& model_;
    TimerHandle timer_;
    int tick_ = 0;
    bool heartbeatRunning_ = false;
    std::function<Awaitable<void>()> requestPass_;
    std::optional<Uuid> startupHandoffID_;
    std::optional<std::uint64_t> startupHandoffRevision_;
};

}  // namespace zd::controller
