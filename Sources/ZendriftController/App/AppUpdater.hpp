#pragma once

// The controller's one object around the update framework. It decides once whether this build
// checks for updates at all, starts the framework, publishes a short status line and the last
// failure, feeds the quiet menu reminder, and holds back the installation and relaunch of a
// downloaded update while the controller is busy (a switch, a recovery, the setup or settings
// sheet, a setup, connection-setup or login-item operation), so that an update never cuts one
// short. Main executor only.

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/UserDefaults.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Published.hpp"
#include "ZendriftController/App/MenuUpdateReminder.hpp"
#include "ZendriftController/App/UpdateFramework.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/Journal.hpp"

namespace zd::controller {

struct AppUpdaterEnvironment {
    asio::any_io_executor executor;
    std::shared_ptr<Clock> clock = systemClock();
    std::shared_ptr<UpdateFramework> framework;
    bool isolatedDemo = false;
    std::optional<std::string> bundleIdentifier;
    // The feed location under update::feedURLKey, and "OrvoLocalUpdateTest", of the bundle.
    std::optional<std::string> feedURL;
    bool localFeedTest = false;
    // "CFBundleVersion"; absent counts as empty.
    std::optional<std::string> installedBuild;
    // The reminder's store; the standard defaults when none is given.
    UserDefaults* defaults = nullptr;
    JournalSink journal = runtimeJournal();

    // This process's: its bundle's information dictionary, the isolated-demo rule, the journal.
    static AppUpdaterEnvironment standard(asio::any_io_executor main, std::shared_ptr<UpdateFramework> framework);
};

class AppUpdater final : public std::enable_shared_from_this<AppUpdater>,
                         public UpdaterDelegate,
                         public UpdateUserDriverDelegate {
public:
    static constexpr double installPollInterval = 1;
    static constexpr const char* notCheckedText = "尚未检查";
    static constexpr const char* checkingText = "正在检查更新…";
    static constexpr const char* foundText = "发现新版本 ";
    static constexpr const char* upToDateText = "已是最新版本";
    static constexpr const char* cycleDoneText = "检查完成";
    static constexpr const char* deferringText = "更新已下载，等待连接或设置完成后安装并重启";
    static constexpr const char* installingText = "正在安装更新并重启…";

    // Decides availability at once.
    static std::shared_ptr<AppUpdater> make(AppUpdaterEnvironment environment);
    ~AppUpdater() override;
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // The model whose busy flags hold back an installation; held weakly.
    void setModel(const std::shared_ptr<AppModel>& model) { model_ = model; }

    // Starts the framework once, when updates are available.
    void start();
    // A check asked for by the user; starts the framework first when needed.
    void checkForUpdates();

    // Published state; observe() names each property that changed.
    const std::optional<MenuUpdateReminder>& menuReminder() const { return menuReminder_; }
    bool isAvailable() const { return isAvailable_; }
    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool isDeferringInstall() const { return isDeferringInstall_; }
    const std::string& statusText() const { return statusText_; }
    const std::optional<std::string>& lastFailure() const { return lastFailure_; }
    [[nodiscard]] Subscription observe(std::function<void(const std::string&)> f) { return changed_.connect(std::move(f)); }

    const std::optional<std::string>& unavailableReason() const { return unavailableReason_; }
    bool started() const { return started_; }
    bool holdsInstall() const { return static_cast<bool>(pendingInstall_); }

    // The standard update windows' delegate.
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) override;
    void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item) override;
    // The updater's delegate.
    void didFinishLoadingAppcast() override;
    void didFindValidUpdate(const UpdateItem& item) override;
    void didNotFindUpdate(const UpdateError& error) override;
    void userDidMakeChoice(UpdateChoice choice, const UpdateItem& item) override;
    void didAbort(const UpdateError& error) override;
    void didFinishUpdateCycle(const std::optional<UpdateError>& error) override;
    bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> install) override;
    void willRelaunchApplication() override;

private:
    explicit AppUpdater(AppUpdaterEnvironment environment);

    template <class T, class U>
    void assign(T& field, U&& value, const char* name) {
        if (field == value) return;
        field = std::forward<U>(value);
        changed_.emit(std::string(name));
    }
    void changeReminder(const std::function<void(MenuUpdateReminder&)>& change);
    bool isInteractionBusy() const;
    void recordFailure(const UpdateError& error);
    void reportNoUpdate();
    void installWhenIdle();
    static Awaitable<void> installLoop(std::weak_ptr<AppUpdater> weak, Op op);

    AppUpdaterEnvironment environment_;
    std::optional<MenuUpdateReminder> menuReminder_;
    bool isAvailable_ = false;
    bool canCheckForUpdates_ = false;
    bool isDeferringInstall_ = false;
    std::string statusText_ = notCheckedText;
    std::optional<std::string> lastFailure_;

    std::weak_ptr<AppModel> model_;
    std::unique_ptr<UpdateController> controller_;
    Subscription canCheckObservation_;
    bool started_ = false;
    bool foundUpdate_ = false;
    bool reportedNoUpdate_ = false;
    std::function<void()> pendingInstall_;
    std::optional<Task<void>> installTask_;
    std::optional<std::string> unavailableReason_;
    Signal<std::string> changed_;
};

}  // namespace zd::controller
