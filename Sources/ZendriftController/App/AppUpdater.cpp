/*
 * Connects the update framework's callbacks to the state the menu and settings read. start()
 * creates the framework's controller with this object as both delegates; from then on the
 * callbacks drive the status line, the last failure and the menu reminder. Two flags, foundUpdate_
 * and reportedNoUpdate_, carry the result of a check to the end of its cycle, so that a general
 * closing text does not replace it. A relaunch asked for while the model is busy is kept as a
 * callback, and a polling task runs it once the model is idle.
 */
#include "ZendriftController/App/AppUpdater.hpp"

#include <asio/post.hpp>

#include "ControllerCore/Readiness/UpdatePolicy.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/ProcessInfo.hpp"
#include "ZendriftController/App/ExplicitTermination.hpp"

namespace zd::controller {

// The clock, the reminder's store and the journal are not set here and keep the defaults of their
// declarations.
AppUpdaterEnvironment AppUpdaterEnvironment::standard(asio::any_io_executor main,
                                                      std::shared_ptr<UpdateFramework> framework) {
    AppUpdaterEnvironment e;
    e.executor = std::move(main);
    e.framework = std::move(framework);
    e.isolatedDemo = core::ControllerStorage::isIsolatedDemo();
    e.bundleIdentifier = zd::bundleIdentifier();
    e.feedURL = bundleInfoString(std::string(update::feedURLKey));
    e.localFeedTest = bundleInfoBoolean(std::string(core::UpdatePolicy::localUpdateTestKey)).value_or(false);
    e.installedBuild = bundleInfoString("CFBundleVersion");
    return e;
}

// Shared ownership is required: start() and installWhenIdle() take weak_from_this(), which would
// be empty for an object no shared_ptr owns.
std::shared_ptr<AppUpdater> AppUpdater::make(AppUpdaterEnvironment environment) {
    return std::shared_ptr<AppUpdater>(new AppUpdater(std::move(environment)));
}

AppUpdater::AppUpdater(AppUpdaterEnvironment environment) : environment_(std::move(environment)) {
    const auto availability = core::UpdatePolicy::availability(environment_.isolatedDemo, environment_.bundleIdentifier,
                                                               environment_.feedURL, environment_.localFeedTest);
    if (availability.isAvailable() && environment_.framework) {
        isAvailable_ = true;
    } else {
        unavailableReason_ = availability.reason();
        statusText_ = availability.reason();
    }
}

AppUpdater::~AppUpdater() {
    // The loop holds only a weak reference and would end at its next pass anyway; cancelling cuts
    // its pause short.
    if (installTask_) installTask_->cancel();
    canCheckObservation_.reset();
}

void AppUpdater::start() {
    if (!isAvailable_ || started_) return;
    // Set before the framework is called, so that a callback reaching start() again returns at
    // once.
    started_ = true;
    auto* defaults = environment_.defaults ? environment_.defaults : &UserDefaults::standard();
    // The reminder must exist before the controller does, because changeReminder() drops what is
    // reported while there is none.
    menuReminder_.emplace(*defaults, environment_.installedBuild.value_or(""));
    changed_.emit("menuReminder");
    controller_ = environment_.framework->makeController(*this, *this);
    std::weak_ptr<AppUpdater> weak = weak_from_this();
    auto executor = environment_.executor;
    canCheckObservation_ = controller_->observeCanCheckForUpdates([weak, executor](bool can) {
        // Posted, so that the field changes on the main executor wherever the framework reports
        // from. The weak pointer keeps neither the observation nor a queued post from letting the
        // object go.
        asio::post(executor, [weak, can] {
            if (auto self = weak.lock()) self->assign(self->canCheckForUpdates_, can, "canCheckForUpdates");
        });
    });
    controller_->setSendsSystemProfile(false);
    controller_->startUpdater();
    assign(canCheckForUpdates_, controller_->canCheckForUpdates(), "canCheckForUpdates");
}

void AppUpdater::checkForUpdates() {
    if (!isAvailable_) return;
    if (!started_) start();
    if (!controller_) return;
    // Cleared before the framework is asked, since its callbacks set these again.
    // didFinishLoadingAppcast() repeats the reset for checks that do not come through here.
    foundUpdate_ = false;
    reportedNoUpdate_ = false;
    assign(lastFailure_, std::optional<std::string>(), "lastFailure");
    assign(statusText_, std::string(checkingText), "statusText");
    controller_->checkForUpdates();
}

void AppUpdater::changeReminder(const std::function<void(MenuUpdateReminder&)>& change) {
    if (!menuReminder_) return;
    const auto before = menuReminder_->state();
    change(*menuReminder_);
    // The same update can be reported by two callbacks; a second report that leaves the state
    // equal tells observers nothing.
    if (menuReminder_->state() != before) changed_.emit("menuReminder");
}

// An ordinary scheduled update gets false and is left to the menu reminder; a critical or
// information-only one gets true.
bool AppUpdater::standardUserDriverShouldHandleShowingScheduledUpdate(const UpdateItem& item, bool) {
    return item.critical || item.informationOnly;
}

void AppUpdater::standardUserDriverWillHandleShowingUpdate(bool, const UpdateItem& item) {
    changeReminder([&](MenuUpdateReminder& r) { r.found(item.displayVersion, item.buildVersion); });
}

void AppUpdater::didFinishLoadingAppcast() {
    foundUpdate_ = false;
    reportedNoUpdate_ = false;
    assign(lastFailure_, std::optional<std::string>(), "lastFailure");
}

void AppUpdater::didFindValidUpdate(const UpdateItem& item) {
    changeReminder([&](MenuUpdateReminder& r) { r.found(item.displayVersion, item.buildVersion); });
    foundUpdate_ = true;
    assign(lastFailure_, std::optional<std::string>(), "lastFailure");
    assign(statusText_, foundText + item.displayVersion, "statusText");
}

void AppUpdater::reportNoUpdate() {
    changeReminder([](MenuUpdateReminder& r) { r.clearPending(); });
    reportedNoUpdate_ = true;
    assign(lastFailure_, std::optional<std::string>(), "lastFailure");
    assign(statusText_, std::string(upToDateText), "statusText");
}

// "No update" also arrives as an error, so the policy's classification decides between the
// up-to-date text and a failure.
void AppUpdater::didNotFindUpdate(const UpdateError& error) {
    if (core::UpdatePolicy::classify(error.domain, error.code, error.localizedDescription).isNoUpdate())
        reportNoUpdate();
    else
        recordFailure(error);
}

void AppUpdater::userDidMakeChoice(UpdateChoice choice, const UpdateItem& item) {
    if (choice != UpdateChoice::skip) return;
    changeReminder([&](MenuUpdateReminder& r) { r.skipped(item.buildVersion); });
}

void AppUpdater::didAbort(const UpdateError& error) { recordFailure(error); }

void AppUpdater::didFinishUpdateCycle(const std::optional<UpdateError>& error) {
    if (error) {
        // Told like a check that found nothing: the no-update answer, or a failure.
        didNotFindUpdate(*error);
        return;
    }
    // Reached without an error. After a find, for example, foundUpdate_ is true and the line
    // naming the new version stays.
    if (!foundUpdate_ && !reportedNoUpdate_ && !isDeferringInstall_)
        assign(statusText_, std::string(cycleDoneText), "statusText");
}

void AppUpdater::recordFailure(const UpdateError& error) {
    const auto outcome = core::UpdatePolicy::classify(error.domain, error.code, error.localizedDescription);
    if (outcome.isNoUpdate()) return;
    assign(lastFailure_, outcome.message(), "lastFailure");
    // Relies on an outcome other than "no update" carrying a message.
    assign(statusText_, *outcome.message(), "statusText");
}

bool AppUpdater::isInteractionBusy() const {
    const auto model = model_.lock();
    if (!model) return true;
    return core::UpdatePolicy::shouldDeferRelaunch(model->engine()->isBusy(), model->recovery().isActive(),
                                                   model->setup().showSetup(), model->setup().setupBusy(), model->connections().busy(),
                                                   model->shell().loginItemBusy());
}

// False lets the framework go on by itself; true means that installLoop() will call the callback
// later.
bool AppUpdater::shouldPostponeRelaunch(const UpdateItem&, std::function<void()> install) {
    if (!isInteractionBusy()) return false;
    // A callback held before is dropped: only the latest goes on.
    pendingInstall_ = std::move(install);
    assign(isDeferringInstall_, true, "isDeferringInstall");
    assign(statusText_, std::string(deferringText), "statusText");
    installWhenIdle();
    return true;
}

void AppUpdater::willRelaunchApplication() {
    if (environment_.journal)
        environment_.journal("update.relaunch", " termination=allowed reason=update_framework_installation");
    ControllerAppDelegateFlags::explicitTerminationRequested = true;
}

void AppUpdater::installWhenIdle() {
    // A newer request replaces the waiting loop, so its first test comes at once.
    if (installTask_) installTask_->cancel();
    std::weak_ptr<AppUpdater> weak = weak_from_this();
    installTask_.emplace(spawn(environment_.executor, Op(environment_.clock),
                               [weak](Op op) { return installLoop(weak, op); }));
}

Awaitable<void> AppUpdater::installLoop(std::weak_ptr<AppUpdater> weak, Op op) {
    for (;;) {
        {
            // The strong reference lives only in this block: held across the pause, it would keep
            // the object alive while waiting.
            auto self = weak.lock();
            if (!self || op.isCancelled()) co_return;
            // Busy also while the model is gone: then nothing installs.
            if (!self->isInteractionBusy()) {
                // Emptied before the call, so the callback runs at most once even if it leads back
                // into this object.
                auto install = std::exchange(self->pendingInstall_, nullptr);
                if (install) {
                    self->assign(self->isDeferringInstall_, false, "isDeferringInstall");
                    self->assign(self->statusText_, std::string(installingText), "statusText");
                    install();
                }
                co_return;
            }
        }
        // Cancellation ends the pause early; the next pass sees it.
        try {
            // Busy for 2.5 seconds, the passes at 0, 1 and 2 seconds wait, and the one at about 3
            // installs.
            auto pause = zd::sleep(op, installPollInterval);
            co_await std::move(pause);
        } catch (const Cancelled&) {
            // Ended early, as said above.
        }
    }
}

}  // namespace zd::controller
