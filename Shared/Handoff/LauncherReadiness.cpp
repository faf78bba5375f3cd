/*
 * Chooses the sentence that tells the user what stands in the way of the automatic relay, and
 * hands out the one automatic video switch. LauncherReadiness judges the settings alone;
 * StartupVideoUpgradePolicy adds the state of the video service and whether its attempt is spent,
 * and falls back on the settings' sentence when neither explains the situation.
 */
#include "Shared/Handoff/LauncherReadiness.hpp"

#include "Support/JsonFields.hpp"

namespace zd::shared {

std::string_view LauncherReadiness::guidance() const {
    if (setupComplete && loginEnabled && remembersMode)
        return hasMacIntent ? "自动接力已准备；登录 Mac 后会尝试连接随航。"
                            : "请先在 Mac 成功连接一次“Mac 模式”，再使用自动接力。";
    // The order leads the user through setup first, then the login setting, then restoring the
    // mode, naming one missing step at a time.
    if (!setupComplete) return "请先在 Mac 完成 iPad 选择与配置。";
    if (!loginEnabled) return "请在 Mac 的“设备与连接”中启用登录后自动打开。";
    return "请在 Mac 开启“登录后恢复 Mac 画面”。";
}

template <class Self, class Field>
void LauncherReadiness::fields(Self& self, Field&& field) {
    field("setupComplete", self.setupComplete);
    field("loginEnabled", self.loginEnabled);
    field("remembersMode", self.remembersMode);
    field("hasMacIntent", self.hasMacIntent);
    field("videoServiceRunning", self.videoServiceRunning);
}

LauncherReadiness LauncherReadiness::fromJson(const Json& j) {
    return json::readRecord<LauncherReadiness>(j);
}
Json LauncherReadiness::toJson() const {
    return json::writeFields(*this);
}

bool StartupVideoUpgradePolicy::claim(const std::optional<LauncherReadiness>& readiness) {
    // Comparing the optional with true refuses an absent value as well as false.
    const bool granted = readiness && readiness->setupComplete && readiness->videoServiceRunning == true;
    if (!granted || attempted_) return false;
    attempted_ = true;
    return true;
}

std::string_view StartupVideoUpgradePolicy::guidance(const std::optional<LauncherReadiness>& readiness) const {
    static constexpr std::string_view stopped =
        "视频连接未完成，已停止自动切换。共享画面仍可使用；请检查 Mac 助手的视频服务，再点“进入随航”重试。";
    static constexpr std::string_view unconfirmed =
        "尚未确认 Mac 视频服务状态。共享画面仍可使用；请确认 Mac "
        "助手已打开，在“设备与连接”检查“共享画面”，再点“进入随航”重试。";
    if (!readiness) return attempted_ ? stopped : unconfirmed;
    // Tested before attempted_, so a service known to be off is named as the cause even after the
    // attempt is spent.
    if (readiness->videoServiceRunning == false)
        return "Mac 的视频服务未开启。共享画面仍可使用；请在 Mac 助手的“设备与连接”开启“共享画面”，再进入随航。";
    if (attempted_) return stopped;
    if (!readiness->videoServiceRunning) return unconfirmed;
    return readiness->guidance();
}

}  // namespace zd::shared
