/*
 * Runs update cycles: fetch the feed, pick the newest item, ask the user, download and verify the
 * archive, then install, relaunch and quit. A cycle starts on request or from a timer loop, one at
 * a time. Controller, timer and cycle share one FrameworkState, which has no lock and so belongs
 * to the settings' executor; the default fetch does its transfer on the blocking pool. Results go
 * to the two delegates, and the cycle tests alive again after its waits, since the controller may
 * have gone meanwhile.
 */
#include "ZendriftController/App/Update/FeedUpdateFramework.hpp"

#include <asio/post.hpp>

#include <stop_token>

#include "Platform/ProcessInfo.hpp"
#include "Support/Signals.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"
#include "ZendriftController/App/Update/UpdateInstaller.hpp"
#include "ZendriftController/App/Update/UpdateRelaunch.hpp"
#include "ZendriftController/App/Update/UpdateSignature.hpp"

namespace zd::controller::update {

namespace {

UpdateError frameworkError(const UpdateFailure& failure) {
    return UpdateError{failure.domain(), failure.code(), std::string(failure.what())};
}

// The delegates see the versions and the two flags; url, length and signature stay inside the
// cycle.
UpdateItem frameworkItem(const FeedItem& item) {
    return UpdateItem{item.displayVersion, item.build, item.critical, item.informationOnly};
}

// What the controller and its running work share; the work holds it, so it outlives the
// controller until the work has ended, and stops calling the delegates once the controller is gone.
struct FrameworkState {
    // Filled before any work starts; a running cycle keeps a reference to it, so it must not be
    // replaced later.
    FeedUpdateSettings settings;
    // Neither delegate is owned: both must outlive the controller, whose destructor clears alive
    // to stop calls to them.
    UpdaterDelegate* updater = nullptr;
    UpdateUserDriverDelegate* driver = nullptr;
    bool alive = true;
    bool started = false;
    bool cycleRunning = false;
    bool canCheck = true;
    Signal<bool> canCheckChanged;
    Task<void> schedule;
    Task<void> cycle;

    // Emits only on a change, and stores first, so an observer that asks canCheckForUpdates from
    // its callback reads the new value.
    void setCanCheck(bool value) {
        if (value == canCheck) return;
        canCheck = value;
        canCheckChanged.emit(value);
    }
};

// Suspends the cycle until the window calls answer. Without windows nobody can agree to an
// install, so the item is dismissed.
Awaitable<UpdateChoice> frameworkAskFound(std::shared_ptr<FrameworkState> state, Op op, FeedItem item) {
    if (!state->settings.windows) co_return UpdateChoice::dismiss;
    auto asking = awaitCallback<UpdateChoice>(std::move(op), [state, item](std::function<void(UpdateChoice)> answer) {
        state->settings.windows->showFound(item, state->settings.installedVersion, std::move(answer));
    });
    const UpdateChoice choice = co_await std::move(asking);
    co_return choice;
}

// Without windows the answer would be yes, but frameworkCycle does not get this far then:
// frameworkAskFound has already answered dismiss.
Awaitable<bool> frameworkAskReady(std::shared_ptr<FrameworkState> state, Op op, FeedItem item) {
    if (!state->settings.windows) co_return true;
    auto asking = awaitCallback<bool>(std::move(op), [state, item](std::function<void(bool)> answer) {
        state->settings.windows->showReady(item, std::move(answer));
    });
    const bool now = co_await std::move(asking);
    co_return now;
}

// Runs inside the cycle or, when the relaunch was postponed, whenever the delegate calls the
// closure, perhaps after the controller has gone; hence the alive test. An UpdateFailure goes to
// didAbort instead of out of the function, since a postponed call has no cycle around it to catch
// it.
void frameworkInstall(const std::shared_ptr<FrameworkState>& state, const std::string& archive, const FeedItem& item) {
    if (!state->alive) return;
    try {
        UpdateInstaller installer(state->settings.bundle);
        installer.install(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(archive.data()), archive.size()),
                          state->settings.publicKey.value_or(""), item.signature);
    } catch (const UpdateFailure& failure) {
        state->updater->didAbort(frameworkError(failure));
        return;
    }
    // The new tree is in place: relaunch it, then quit. Quitting is allowed only once the new
    // controller has started; one that does not start is this update's failure, and this
    // controller goes on.
    if (state->settings.relaunch) {
        // Any std::exception becomes relaunchFailed, with its own text after the prefix; the
        // return keeps terminate from running.
        try {
            state->settings.relaunch();
        } catch (const std::exception& failure) {
            state->updater->didAbort(frameworkError(
                UpdateFailure::updater(code::relaunchFailed, std::string("新版本已安装，但未能启动：") + failure.what())));
            return;
        }
    }
    // The delegate hears of the relaunch before terminate, which may end the program.
    state->updater->willRelaunchApplication();
    if (state->settings.terminate) state->settings.terminate();
}

// One whole check. The frame holds state by value, so the reference s stays valid across
// suspensions even if the controller is destroyed. What didFinishUpdateCycle gets is end: the
// not-found result or a failure caught here, otherwise empty.
Awaitable<void> frameworkCycle(std::shared_ptr<FrameworkState> state, Op op, bool userInitiated) {
    std::optional<UpdateError> end;
    const auto& s = state->settings;
    try {
        DownloadOptions feedOptions;
        feedOptions.allowPlainHTTP = s.allowPlainHTTP;
        feedOptions.timeoutSeconds = s.timeoutSeconds;
        feedOptions.maximumBytes = UpdateFeed::maximumBytes;
        // A missing URL fails here, not at construction, so it reaches didAbort like a feed that
        // cannot be fetched.
        if (!s.feedURL) throw UpdateFailure::updater(code::feedUnreachable, "更新源未配置");
        auto fetchingFeed = s.fetch(op, *s.feedURL, feedOptions);
        const DownloadResult answer = co_await std::move(fetchingFeed);
        if (!state->alive) co_return;
        // Only 200 counts: a 404, or even a 204, ends the cycle with the number in the message.
        if (answer.status != 200)
            throw UpdateFailure::updater(code::feedUnreachable, "更新源返回 HTTP " + std::to_string(answer.status));
        const UpdateFeed feed = UpdateFeed::parse(answer.body);
        state->updater->didFinishLoadingAppcast();

        std::optional<FeedItem> found;
        // The inner catch keeps a failure of newest away from the outer one, so it is reported
        // through didNotFindUpdate, not didAbort, and the cycle still finishes through the common
        // end.
        try {
            found = feed.newest(s.installedBuild);
        } catch (const UpdateFailure& none) {
            const auto error = frameworkError(none);
            state->updater->didNotFindUpdate(error);
            end = error;
        }
        if (found) {
            const FeedItem item = *found;
            state->updater->didFindValidUpdate(frameworkItem(item));
            // A check the user asked for is shown without consulting the driver; a scheduled one
            // is shown only if the driver agrees. If it declines, it is still told, with shown
            // false, and the cycle ends without opening a window.
            const bool shown = userInitiated ||
                               state->driver->standardUserDriverShouldHandleShowingScheduledUpdate(frameworkItem(item), false);
            state->driver->standardUserDriverWillHandleShowingUpdate(shown, frameworkItem(item));
            if (shown) {
                auto asking = frameworkAskFound(state, op, item);
                const UpdateChoice choice = co_await std::move(asking);
                if (!state->alive) co_return;
                state->updater->userDidMakeChoice(choice, frameworkItem(item));
                // For an information-only item the cycle reports the choice and stops there, even
                // when the choice is install.
                if (choice == UpdateChoice::install && !item.informationOnly) {
                    DownloadOptions archiveOptions;
                    archiveOptions.allowPlainHTTP = s.allowPlainHTTP;
                    archiveOptions.timeoutSeconds = s.timeoutSeconds;
                    archiveOptions.maximumBytes = item.length;
                    // The window's cancel stops the transfer, which then fails as a cancelled download.
                    std::stop_source cancelButton;
                    // Copies of a stop_source share one stop state, so the window's copy in cancel
                    // reaches this token.
                    archiveOptions.stop = cancelButton.get_token();
                    if (s.windows) {
                        auto cancel = [cancelButton]() mutable { cancelButton.request_stop(); };
                        s.windows->showDownloading(item, 0, item.length, cancel);
                        // Held weakly: the windows go on the main executor with the framework,
                        // never with a transfer that ends later on the pool.
                        archiveOptions.progress = [windows = std::weak_ptr(s.windows), executor = s.executor, item,
                                                   cancel](std::uint64_t received, std::optional<std::uint64_t>) {
                            // Posted because the windows are used on the executor, not on the
                            // transfer's thread. The total shown is the feed's length; the
                            // transfer's own figure is ignored.
                            asio::post(executor, [windows, item, received, cancel] {
                                if (const auto shown = windows.lock()) shown->showDownloading(item, received, item.length, cancel);
                            });
                        };
                    }
                    // Kept aside and rethrown later, so that the alive test comes first whether
                    // the download succeeded or failed.
                    std::exception_ptr downloadFailure;
                    DownloadResult archive;
                    try {
                        auto fetchingArchive = s.fetch(op, item.url, archiveOptions);
                        archive = co_await std::move(fetchingArchive);
                    } catch (const UpdateFailure& failure) {
                        // Whatever ended the download, it is the framework's download failure.
                        downloadFailure = std::make_exception_ptr(
                            UpdateFailure::updater(code::downloadFailed, std::string("下载更新包失败：") + failure.what()));
                    }
                    if (!state->alive) co_return;
                    if (downloadFailure) std::rethrow_exception(downloadFailure);
                    if (archive.status != 200)
                        throw UpdateFailure::updater(code::downloadFailed,
                                                     "下载更新包失败：HTTP " + std::to_string(archive.status));
                    // The match must be exact: for an item of 1000 bytes, a body of 999 fails
                    // here, before the signature is looked at.
                    if (archive.body.size() != item.length)
                        throw UpdateFailure::updater(code::downloadFailed, "下载更新包失败：长度与更新源不符");
                    // The whole archive verifies before anything of it is unpacked.
                    UpdateSignature::verify(s.publicKey.value_or(""), item.signature,
                                            std::span<const unsigned char>(
                                                reinterpret_cast<const unsigned char*>(archive.body.data()),
                                                archive.body.size()));
                    auto confirming = frameworkAskReady(state, op, item);
                    const bool now = co_await std::move(confirming);
                    if (!state->alive) co_return;
                    if (now) {
                        // The body moves into a shared string, so copies of the closure, such as
                        // one kept for a postponed relaunch, share the bytes instead of
                        // duplicating the archive.
                        auto install = [state, bytes = std::make_shared<std::string>(std::move(archive.body)), item] {
                            frameworkInstall(state, *bytes, item);
                        };
                        // True leaves calling install to the delegate, and the cycle finishes
                        // without waiting for it; false installs at once.
                        if (!state->updater->shouldPostponeRelaunch(frameworkItem(item), install)) install();
                    }
                }
            }
        }
    } catch (const Cancelled&) {
        co_return;
    } catch (const UpdateFailure& failure) {
        if (!state->alive) co_return;
        const auto error = frameworkError(failure);
        state->updater->didAbort(error);
        end = error;
    }
    if (!state->alive) co_return;
    if (s.windows) s.windows->close();
    // Cleared before the finish report; can-check rises last, so its observers hear of it after
    // the delegate knows the outcome.
    state->cycleRunning = false;
    state->updater->didFinishUpdateCycle(end);
    state->setCanCheck(true);
}

// One cycle at a time: can-check turns false before the cycle's first step.
void frameworkBegin(const std::shared_ptr<FrameworkState>& state, bool userInitiated) {
    // A request made during a running cycle is dropped, not queued, whether it comes from the user
    // or the timer.
    if (state->cycleRunning) return;
    state->cycleRunning = true;
    state->setCanCheck(false);
    state->cycle = spawn(state->settings.executor, state->settings.op,
                         [state, userInitiated](Op op) { return frameworkCycle(state, std::move(op), userInitiated); });
}

// The interval counts from the start of a cycle, because frameworkBegin spawns it and returns.
// With a first delay of 10 and an interval of 3600, cycles are tried at about 10, 3610 and 7210.
Awaitable<void> frameworkSchedule(std::shared_ptr<FrameworkState> state, Op op) {
    double wait = state->settings.firstCheckDelay;
    for (;;) {
        try {
            co_await sleep(op, wait);
        } catch (const Cancelled&) {
            co_return;
        }
        if (!state->alive) co_return;
        wait = state->settings.checkInterval;
        frameworkBegin(state, false);
    }
}

class FeedUpdateController final : public UpdateController {
public:
    explicit FeedUpdateController(std::shared_ptr<FrameworkState> state) : state_(std::move(state)) {}
    ~FeedUpdateController() override {
        // Cleared before the cancels, so work that resumes because of them already finds it false.
        state_->alive = false;
        // A running transfer stops with its cycle; nothing of it reaches the delegates.
        state_->schedule.cancel();
        state_->cycle.cancel();
    }

    void startUpdater() override {
        if (state_->started) return;
        state_->started = true;
        state_->schedule = spawn(state_->settings.executor, state_->settings.op,
                                 [state = state_](Op op) { return frameworkSchedule(state, std::move(op)); });
    }
    void checkForUpdates() override { frameworkBegin(state_, true); }
    bool canCheckForUpdates() const override { return state_->canCheck; }
    Subscription observeCanCheckForUpdates(std::function<void(bool)> report) override {
        // The observer gets the current value before this returns, and later values only when they
        // change.
        report(state_->canCheck);
        return state_->canCheckChanged.connect(std::move(report));
    }
    // Nothing about this system is ever sent.
    void setSendsSystemProfile(bool) override {}

private:
    std::shared_ptr<FrameworkState> state_;
};

}  // namespace

Awaitable<DownloadResult> downloadOnPool(Op op, asio::any_io_executor pool, std::string url, DownloadOptions options) {
    return runBlocking(op, std::move(pool), [op, url = std::move(url), options = std::move(options)]() mutable {
        // Either stop ends the transfer: the operation's or the options' own.
        std::stop_source stop;
        // A stop_callback runs at once if its token is already stopped, so a stop made while the
        // job waited for a pool thread is not lost. The stop source is declared first because both
        // callbacks refer to it and must be destroyed before it.
        const std::stop_callback byOperation(op.stopToken(), [&stop] { stop.request_stop(); });
        const std::stop_callback byOptions(options.stop, [&stop] { stop.request_stop(); });
        options.stop = stop.get_token();
        return download(url, options);
    });
}

// Leaves fetch, windows and terminate as they are by default; makeController supplies a fetch if
// none is set by then.
FeedUpdateSettings FeedUpdateSettings::fromBundle(const std::filesystem::path& bundle, const Executors& executors, Op op) {
    FeedUpdateSettings s;
    s.executor = executors.main;
    s.blocking = executors.blocking;
    s.op = std::move(op);
    s.bundle = bundle;
    s.feedURL = bundleInfoString(std::string(feedURLKey));
    s.publicKey = bundleInfoString(std::string(publicKeyKey));
    s.installedBuild = bundleInfoString("CFBundleVersion").value_or("");
    s.installedVersion = bundleInfoString("CFBundleShortVersionString").value_or("");
    s.relaunch = [bundle] { UpdateRelaunch::start(bundle); };
    return s;
}

std::unique_ptr<UpdateController> FeedUpdateFramework::makeController(UpdaterDelegate& updater,
                                                                      UpdateUserDriverDelegate& userDriver) {
    auto state = std::make_shared<FrameworkState>();
    // A copy, so the default fetch below goes into this controller's settings alone, and later
    // changes to the framework's do not reach it.
    state->settings = settings_;
    if (!state->settings.fetch)
        state->settings.fetch = [pool = state->settings.blocking](Op op, std::string url, DownloadOptions options) {
            return downloadOnPool(std::move(op), pool, std::move(url), std::move(options));
        };
    state->updater = &updater;
    state->driver = &userDriver;
    return std::make_unique<FeedUpdateController>(std::move(state));
}

}  // namespace zd::controller::update
