#pragma once

// The model's room for setup and settings: the configuration in force and the working copy the
// windows edit, whether the saved one can be read, the sheet (wizard or settings) with its
// message, the devices and displays found and the Universal Control basics, the wizard's draft,
// and the operations that open, close, save and re-read. Nothing takes effect until a save
// succeeds, and leaving the sheet any other way restores the applied configuration. Main executor
// only, like the model that owns it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "ZendriftController/Model/AppModel/Setup/SetupDrafts.hpp"

namespace zd::controller {

class AppModel;

// Whether saving the edited configuration over the applied one switches the spare display off,
// which then has to be stopped first.
enum class SpareDisplayChange { none, switchOff };
SpareDisplayChange spareDisplayChange(const core::Configuration& edited, const core::Configuration& applied);

class Setup {
public:
    static constexpr std::string_view readIssueText =
        "暂时无法读取已保存的配置。原文件已保留；请恢复文件或访问权限后重新读取，不会用默认设置覆盖。";
    static constexpr std::string_view configurationMissingText =
        "原配置文件已不在原位置。请恢复该文件后重新读取；不会自动创建空配置。";
    static constexpr std::string_view rereadText = "配置已重新读取，连接尚未改变。准备好后请手动选择模式。";
    static constexpr std::string_view draftUnreadableText =
        "设置草稿暂时无法读取，原文件已保留。可稍后重试，或选择放弃草稿后重新设置。";
    static constexpr std::string_view unconfirmedSaveText =
        "配置未能完成保存，实际保存结果尚未确认。请重新读取磁盘中的配置后继续；不会自动开始连接。";
    static constexpr std::string_view quitWhileBusyText = "正在完成当前设置操作，请稍候再退出。";
    static constexpr std::string_view discardFailedText = "未能放弃草稿，原文件已保留，请稍后重试。";
    static constexpr std::string_view draftNotClearedText =
        "设置已保存，但旧草稿未能清理；下次打开会按已保存配置重新核对。";
    static constexpr std::string_view savedDemoText = "已保存演示配置。";
    static constexpr std::string_view savedRealText = "已保存真实设备配置。尚未切换设备。";
    static constexpr std::string_view spareStoppedText = "已关闭备用屏幕";
    static constexpr std::string_view spareLingersText = "设置已保存；当前备用屏幕需注销后才会消失";
    static constexpr std::string_view loginEnabledText = "已启用正常登录后自动打开控制器；连接仍按恢复选项执行。";
    static constexpr std::string_view loginDisabledText = "已关闭登录后自动打开控制器。";
    static constexpr std::string_view isolatedDemoText = "当前是独立演示预览。请正常打开应用来配置真实设备。";
    static constexpr std::string_view connectionHelpHint = "connection-help";

    // The configuration used when "configuration.json" is missing or unreadable.
    static core::Configuration fallbackConfiguration();
    static std::vector<core::Device> demoDevices();
    static std::vector<core::DisplayRecord> demoDisplays();

    explicit Setup(AppModel& model) : model_(model), draft_(model) {}
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    const core::Configuration& configuration() const { return configuration_; }
    // Persists the setup draft after the change.
    void setConfiguration(core::Configuration configuration);
    const core::Configuration& appliedConfiguration() const { return appliedConfiguration_; }
    // Forgets the Sidecar holder when the device changes.
    void setAppliedConfiguration(core::Configuration configuration);
    const std::string& configurationReadIssue() const { return configurationReadIssue_; }
    const std::vector<core::Device>& devices() const { return devices_; }
    const std::vector<core::DisplayRecord>& displays() const { return displays_; }
    bool showSetup() const { return showSetup_; }
    bool settingsMode() const { return settingsMode_; }
    const std::string& setupMessage() const { return setupMessage_; }
    bool setupBusy() const { return setupBusy_; }
    bool reviewDisplayRatio() const { return reviewDisplayRatio_; }
    const std::optional<core::UniversalControlBasics>& setupBasics() const { return setupBasics_; }
    bool quitAfterSetup() const { return quitAfterSetup_; }
    // The shell clears it once the dismissed sheet found it set.
    void clearQuitAfterSetup() { quitAfterSetup_ = false; }
    // The wizard's step and draft.
    SetupDrafts& draft() { return draft_; }
    const SetupDrafts& draft() const { return draft_; }

    // Opens the setup or settings the way the windows do; for the draft rules.
    void setShowSetup(bool shown);
    void setSettingsMode(bool settings);
    void setSetupBusy(bool busy);
    // The same write of the setup message, by the name the adapter calls.
    void reportSetupMessage(std::string message) { setSetupMessage(std::move(message)); }
    // Reads the Universal Control basics the setup shows, now.
    void readSetupBasics();

    // Where the model starts: reads "configuration.json" as the command line and the bundle want
    // it, into both configurations, and shows the setup until it is complete; false when the file
    // could not be read (the fallback then stands and the file is never written over).
    bool readAtStart();
    // Throws "CONFIGURATION_UNAVAILABLE" while the saved configuration cannot be read.
    void requireReadableConfiguration() const;
    void markConfigurationUnavailable(std::optional<std::string> message);
    void retryConfigurationRead();
    void restoreSetupDraft();

    void openConfiguration(bool reviewDisplay);
    void restartSetupWizard();
    void closeConfiguration(bool saveDraft);
    void requestQuit();
    void discardSetupDraft();
    // Throws "CONFIGURATION_UNAVAILABLE", "SETUP_REQUIRED", "BUSY" or the store's failure.
    void saveConfiguration();
    // Stops a running spare display first when the save switches it off; false (nothing saved)
    // when the Mac would be left without a screen.
    Awaitable<bool> saveConfigurationApplyingSpareDisplayChange(Op op);
    Awaitable<void> setLoginAtLaunch(Op op, bool enabled);
    void changeRuntime(bool demo);
    void selectDevice(const std::string& id);
    Awaitable<void> discover(Op op);

private:
    // The configuration as the command line and the bundle want it.
    core::Configuration adjusted(core::Configuration configuration) const;
    bool demoForced() const;
    void replaceConfigurationQuietly(const core::Configuration& configuration);
    void setSetupMessage(std::string message);

    AppModel& model_;
    core::Configuration configuration_;
    core::Configuration appliedConfiguration_;
    std::string configurationReadIssue_;
    std::vector<core::Device> devices_;
    std::vector<core::DisplayRecord> displays_;
    bool showSetup_ = false;
    bool settingsMode_ = false;
    std::string setupMessage_;
    bool setupBusy_ = false;
    bool reviewDisplayRatio_ = false;
    std::optional<core::UniversalControlBasics> setupBasics_;
    bool quitAfterSetup_ = false;
    SetupDrafts draft_;
};

}  // namespace zd::controller
