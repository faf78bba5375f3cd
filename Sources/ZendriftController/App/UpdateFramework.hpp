#pragma once

// What the updater needs of the software-update framework: a standard controller created with its
// updater not started and two delegates (the updater's and the standard update windows'), a start,
// a check on the user's behalf, an observable can-check flag, the system-profile switch, and the
// callbacks below. The framework reads the feed, schedules its own checks, shows its own windows,
// downloads, verifies, installs and relaunches.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Readiness/UpdatePolicy.hpp"
#include "Support/Published.hpp"

namespace zd::controller {

namespace update {
// The information-dictionary key that holds the feed's location.
inline constexpr std::string_view feedURLKey = "ZendriftUpdateFeedURL";
// The framework's error codes, in its own domain (core::UpdatePolicy::updaterErrorDomain).
inline constexpr std::int64_t feedUnreachable = 1000;  // no answer, or an HTTP status other than 200
inline constexpr std::int64_t noUpdate = core::UpdatePolicy::noUpdateErrorCode;  // 1001
inline constexpr std::int64_t feedUnreadable = 1002;
inline constexpr std::int64_t downloadFailed = 2001;
inline constexpr std::int64_t signatureInvalid = 3001;   // the signature does not verify
inline constexpr std::int64_t signatureUnusable = 3002;  // no usable key or signature
inline constexpr std::int64_t relaunchFailed = 4001;     // the installed update's controller did not start
}  // namespace update

struct UpdateItem {
    std::string displayVersion;
    std::string buildVersion;
    bool critical = false;
    // An entry that only informs (no archive to install).
    bool informationOnly = false;
};

struct UpdateError {
    std::optional<std::string> domain;
    std::optional<std::int64_t> code;
    std::optional<std::string> localizedDescription;
};

enum class UpdateChoice { install, skip, dismiss };

// The delegate of the standard update windows.
class UpdateUserDriverDelegate {
public:
    virtual ~UpdateUserDriverDelegate() = default;
    // Whether the application shows its own quiet reminder for updates that scheduled checks find.
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    // Whether the framework should itself show a scheduled update it found in the background.
    virtual bool standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool immediateFocus) = 0;
    // It will show the update (handled) or leave it to the application.
    virtual void standardUserDriverWillHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& item) = 0;
};

// The delegate of the framework's updater. Every call comes on the main executor.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void didFinishLoadingAppcast() = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void didNotFindUpdate(const UpdateError& error) = 0;
    virtual void userDidMakeChoice(UpdateChoice choice, const UpdateItem& item) = 0;
    virtual void didAbort(const UpdateError& error) = 0;
    virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
    // A downloaded update is ready: true postpones the relaunch, and `install` (kept by the
    // delegate) goes on with the installation and relaunch later; false installs at once.
    virtual bool shouldPostponeRelaunch(const UpdateItem& item, std::function<void()> install) = 0;
    virtual void willRelaunchApplication() = 0;
};

// The framework's standard controller: it owns the updater and the standard update windows.
class UpdateController {
public:
    virtual ~UpdateController() = default;
    virtual void startUpdater() = 0;
    // A check on the user's behalf; the outcome comes through the delegates.
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // Reports the flag at once and at every change, on any thread.
    [[nodiscard]] virtual Subscription observeCanCheckForUpdates(std::function<void(bool)> report) = 0;
    virtual void setSendsSystemProfile(bool sends) = 0;
};

class UpdateFramework {
public:
    virtual ~UpdateFramework() = default;
    // The standard controller, its updater not started; both delegates outlive it.
    virtual std::unique_ptr<UpdateController> makeController(UpdaterDelegate& updater,
                                                             UpdateUserDriverDelegate& userDriver) = 0;
};

}  // namespace zd::controller
