// The updater over a scripted update framework, with a model in virtual time for its idle rule.
#include <gtest/gtest.h>

#include <thread>

#include "Tests/Fixtures/ScriptedUpdateFramework.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/App/AppUpdater.hpp"
#include "ZendriftController/App/ExplicitTermination.hpp"

namespace zd::controller::testing {
namespace {

namespace up = core::UpdatePolicy;

// Updaters made by one fixture share its scripted framework, defaults and journal, so the counts
// in framework->calls add up over every updater a test starts.
class AppUpdaterTest : public AppModelTest {
protected:
    // This environment passes each availability check: the production bundle identifier, an HTTPS
    // feed and no demo or local-test flag. Tests change single fields of a fresh copy, so a
    // refusal can be traced to the field that was changed.
    AppUpdaterEnvironment updaterEnvironment() {
        AppUpdaterEnvironment e;
        e.executor = rt.executor();
        e.clock = rt.clock();
        e.framework = framework;
        e.bundleIdentifier = std::string(up::productionBundleIdentifier);
        e.feedURL = "https://updates.example.net/zendrift/feed.xml";
        e.installedBuild = "41";
        e.defaults = &defaults;
        e.journal = journal.sink();
        return e;
    }
    std::shared_ptr<AppUpdater> makeUpdater(AppUpdaterEnvironment e) {
        updater = AppUpdater::make(std::move(e));
        return updater;
    }
    // An updater started over a demo model that is idle.
    void startAll() {
        auto c = realConfiguration();
        c.demo = true;
        writeConfiguration(c);
        start();
        rt.runReady();
        makeUpdater(updaterEnvironment());
        // The model supplies the busy state that shouldPostponeRelaunch asks about. It is already
        // running and settled here, so the updater starts out seeing it idle.
        updater->setModel(model);
        updater->start();
    }
    UpdateError error(std::optional<std::string> domain, std::optional<std::int64_t> code,
                      std::optional<std::string> description = std::nullopt) {
        return UpdateError{std::move(domain), code, std::move(description)};
    }
    // An empty result has two causes: there is no menu reminder, or there is one that names no
    // version. A test that must tell them apart has to look at menuReminder() itself.
    std::optional<std::string> title() const {
        return updater->menuReminder() ? updater->menuReminder()->titleVersion() : std::nullopt;
    }

    std::shared_ptr<zd::testing::ScriptedUpdateFramework> framework = std::make_shared<zd::testing::ScriptedUpdateFramework>();
    std::shared_ptr<AppUpdater> updater;
    const std::string updaterDomain = std::string(up::updaterErrorDomain);
};

TEST_F(AppUpdaterTest, AnUnavailableBuildNeverStartsTheFrameworkAndKeepsItsReason) {
    struct Case {
        const char* name;
        std::function<void(AppUpdaterEnvironment&)> change;
        const char* reason;
    };
    // The last two rows set localFeedTest and are still refused, so the flag does not open every
    // plain http address. The leading zero matters because some parsers read such an octet as
    // octal, which makes the written address ambiguous.
    const Case cases[] = {
        {"design preview", [](auto& e) { e.isolatedDemo = true; }, "设计预览不检查更新"},
        {"other bundle", [](auto& e) { e.bundleIdentifier = "studio.halvek.other"; }, "此构建不是正式应用，不检查更新"},
        {"no bundle", [](auto& e) { e.bundleIdentifier = std::nullopt; }, "此构建不是正式应用，不检查更新"},
        {"no feed", [](auto& e) { e.feedURL = std::nullopt; }, "更新源未配置为 HTTPS 地址"},
        {"http without the test flag", [](auto& e) { e.feedURL = "http://192.168.1.20/feed.xml"; }, "更新源未配置为 HTTPS 地址"},
        {"http on a public host", [](auto& e) {
             e.feedURL = "http://10.0.0.5/feed.xml";
             e.localFeedTest = true;
         }, "更新源未配置为 HTTPS 地址"},
        {"http with a leading zero", [](auto& e) {
             e.feedURL = "http://192.168.01.20/feed.xml";
             e.localFeedTest = true;
         }, "更新源未配置为 HTTPS 地址"},
    };
    for (const auto& c : cases) {
        auto e = updaterEnvironment();
        c.change(e);
        auto u = AppUpdater::make(std::move(e));
        // Both entry points are tried, because checkForUpdates() starts the framework by itself
        // when start() has not run. The controller count after the loop covers all the cases at
        // once.
        u->start();
        u->checkForUpdates();
        EXPECT_FALSE(u->isAvailable()) << c.name;
        EXPECT_EQ(u->statusText(), c.reason) << c.name;
        EXPECT_EQ(u->unavailableReason(), c.reason) << c.name;
        EXPECT_FALSE(u->menuReminder()) << c.name;
    }
    EXPECT_EQ(framework->calls.controllers, 0);

    auto local = updaterEnvironment();
    local.feedURL = "http://192.168.1.20/feed.xml";
    local.localFeedTest = true;
    EXPECT_TRUE(AppUpdater::make(std::move(local))->isAvailable());
}

TEST_F(AppUpdaterTest, StartsOnceWithoutTheSystemProfileAndMirrorsCanCheckOnTheMainExecutor) {
    startAll();
    // startAll() has already started this updater, so the counts of one below show that a second
    // start() does nothing more to the framework.
    updater->start();
    EXPECT_EQ(framework->calls.controllers, 1);
    EXPECT_EQ(framework->calls.starts, 1);
    EXPECT_EQ(framework->calls.systemProfile, std::vector<bool>{false});
    EXPECT_EQ(updater->statusText(), "尚未检查");
    // The reminder exists as soon as the updater has started, before any update is found, and
    // already knows the installed build.
    ASSERT_TRUE(updater->menuReminder());
    EXPECT_EQ(updater->menuReminder()->installedBuild(), "41");

    std::vector<std::string> changes;
    auto watching = updater->observe([&](const std::string& name) { changes.push_back(name); });
    std::thread other([&] { framework->setCanCheck(true); });
    // Joining first means the report has certainly been made when the next line looks, so a false
    // there shows that it is queued and not merely late.
    other.join();
    EXPECT_FALSE(updater->canCheckForUpdates()) << "a report from another thread waits for the main executor";
    rt.runReady();
    EXPECT_TRUE(updater->canCheckForUpdates());
    EXPECT_EQ(changes, std::vector<std::string>{"canCheckForUpdates"});

    // A report that arrives after the updater is gone changes nothing.
    framework->setCanCheck(false);
    watching.reset();
    // The false report was made while the updater still lived and is run only after the reset, so
    // the queued work has to cope with its target being gone.
    updater.reset();
    rt.runReady();
}

TEST_F(AppUpdaterTest, EveryCallbackGivesItsPublishedState) {
    startAll();
    auto& u = *updater;
    const UpdateItem item{"1.4.0", "42"};

    EXPECT_TRUE(u.supportsGentleScheduledUpdateReminders());
    // An ordinary scheduled update is left to the app's own reminder, hence false. Setting either
    // of the item's two trailing flags hands it back to the framework's window.
    EXPECT_FALSE(u.standardUserDriverShouldHandleShowingScheduledUpdate(item, false));
    EXPECT_TRUE(u.standardUserDriverShouldHandleShowingScheduledUpdate({"2", "50", true, false}, false));
    EXPECT_TRUE(u.standardUserDriverShouldHandleShowingScheduledUpdate({"2", "50", false, true}, false));
    u.standardUserDriverWillHandleShowingUpdate(false, item);
    EXPECT_EQ(title(), "1.4.0 (42)");

    struct Row {
        const char* name;
        std::function<void()> callback;
        std::string status;
        std::optional<std::string> failure;
        std::optional<std::string> reminder;
    };
    // The rows run in order on one updater, and each expects what earlier rows left behind.
    // Status, failure and reminder move separately: a feed that loads clears the failure but keeps
    // the status text, and 1.4.1 (43) outlives every failure until a no-update answer removes it.
    // Code 1001 with the text "404" depends on the callback: didAbort reports the service as
    // unavailable, while didNotFindUpdate reports the app as up to date.
    const Row rows[] = {
        {"found", [&] { u.didFindValidUpdate({"1.4.1", "43"}); }, "发现新版本 1.4.1", std::nullopt, "1.4.1 (43)"},
        {"cycle ends after a find", [&] { u.didFinishUpdateCycle(std::nullopt); }, "发现新版本 1.4.1", std::nullopt,
         "1.4.1 (43)"},
        {"feed invalid", [&] { u.didNotFindUpdate(error(updaterDomain, 1000)); }, "检查失败：更新源内容无效或不可访问",
         "检查失败：更新源内容无效或不可访问", "1.4.1 (43)"},
        {"feed loads again", [&] { u.didFinishLoadingAppcast(); }, "检查失败：更新源内容无效或不可访问", std::nullopt,
         "1.4.1 (43)"},
        {"download fails", [&] { u.didAbort(error(updaterDomain, 2001)); }, "检查失败：无法下载更新信息或更新包",
         "检查失败：无法下载更新信息或更新包", "1.4.1 (43)"},
        {"signature", [&] { u.didAbort(error(updaterDomain, 3002)); }, "检查失败：更新包签名验证未通过",
         "检查失败：更新包签名验证未通过", "1.4.1 (43)"},
        {"offline", [&] { u.didAbort(error("NSURLErrorDomain", -1009, "offline")); }, "检查失败：无法连接更新服务器",
         "检查失败：无法连接更新服务器", "1.4.1 (43)"},
        {"the new controller does not start",
         [&] { u.didAbort(error(updaterDomain, update::relaunchFailed, "新版本已安装，但未能启动：无法启动")); },
         "检查失败：新版本已安装，但未能启动：无法启动", "检查失败：新版本已安装，但未能启动：无法启动", "1.4.1 (43)"},
        {"404 whatever the domain", [&] { u.didAbort(error("x", 7, "HTTP 404 not found")); }, "更新服务暂不可用，请稍后重试",
         "更新服务暂不可用，请稍后重试", "1.4.1 (43)"},
        {"an abort with the no-update answer", [&] { u.didAbort(error(updaterDomain, 1001, "404")); },
         "更新服务暂不可用，请稍后重试", "更新服务暂不可用，请稍后重试", "1.4.1 (43)"},
        {"no update", [&] { u.didNotFindUpdate(error(updaterDomain, 1001, "404")); }, "已是最新版本", std::nullopt,
         std::nullopt},
        {"other failure ends the cycle", [&] { u.didFinishUpdateCycle(error(std::nullopt, std::nullopt, "  boom \n")); },
         "检查失败：boom", "检查失败：boom", std::nullopt},
        {"empty description", [&] { u.didFinishUpdateCycle(error("y", 1, " ")); }, "检查失败：未知错误", "检查失败：未知错误",
         std::nullopt},
        {"cycle ends with the no-update answer", [&] {
             // The reminder is already empty here, so a new find fills it first; otherwise the row
             // could not show that code 1001 clears it.
             u.didFindValidUpdate({"1.5", "44"});
             u.didFinishUpdateCycle(error(updaterDomain, 1001));
         }, "已是最新版本", std::nullopt, std::nullopt},
        {"skip", [&] {
             // The state is checked only after the third choice. Skipping empties the reminder but
             // leaves the status of the find in place.
             u.didFindValidUpdate({"1.5", "44"});
             u.userDidMakeChoice(UpdateChoice::install, {"1.5", "44"});
             u.userDidMakeChoice(UpdateChoice::dismiss, {"1.5", "44"});
             u.userDidMakeChoice(UpdateChoice::skip, {"1.5", "44"});
         }, "发现新版本 1.5", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        row.callback();
        EXPECT_EQ(u.statusText(), row.status) << row.name;
        EXPECT_EQ(u.lastFailure(), row.failure) << row.name;
        EXPECT_EQ(title(), row.reminder) << row.name;
    }
    // The whole map is compared, so builds 42 and 43, which were offered but not skipped, must
    // have left nothing in the defaults.
    EXPECT_EQ(defaults.stringDictionary(MenuUpdateReminder::defaultsKey),
              (std::map<std::string, std::string>{{"skippedBuild", "44"}}));
}

TEST_F(AppUpdaterTest, AUserCheckResetsTheCycle) {
    startAll();
    // A find and a failure are both left over on purpose, so that the user's check has each of
    // them to clear.
    updater->didFindValidUpdate({"1.4.0", "42"});
    updater->didAbort(error(updaterDomain, 2001));
    updater->checkForUpdates();
    EXPECT_EQ(framework->calls.checks, 1);
    EXPECT_EQ(updater->statusText(), "正在检查更新…");
    EXPECT_EQ(updater->lastFailure(), std::nullopt);
    updater->didFinishUpdateCycle(std::nullopt);
    EXPECT_EQ(updater->statusText(), "检查完成") << "the find of the earlier cycle no longer counts";

    // A check before start() starts the framework first.
    auto second = AppUpdater::make(updaterEnvironment());
    // The second updater reports to the same framework, so its one start and one check raise both
    // counts from 1 to 2.
    second->checkForUpdates();
    EXPECT_TRUE(second->started());
    EXPECT_EQ(framework->calls.starts, 2);
    EXPECT_EQ(framework->calls.checks, 2);
}

TEST_F(AppUpdaterTest, AHeldRelaunchRunsWithinOnePollAfterTheLastBusyFlagClears) {
    startAll();
    int installs = 0;
    // Idle: the framework installs at once.
    EXPECT_FALSE(updater->shouldPostponeRelaunch({"1.4.0", "42"}, [&] { ++installs; }));
    EXPECT_FALSE(updater->holdsInstall());

    // A connection-setup operation, the settings sheet and a login-item change, ending one by one.
    connections->isBusy = true;
    model->setup().setShowSetup(true);
    // The login-item change takes three virtual seconds, so it is still busy when the hold begins
    // and ends by itself during the first advance.
    shell->loginDelay = 3;
    spawn(rt.executor(), rt.op(), [m = model](Op op) { return m->setup().setLoginAtLaunch(op, true); });
    rt.runReady();
    ASSERT_TRUE(model->shell().loginItemBusy());
    EXPECT_TRUE(updater->shouldPostponeRelaunch({"1.4.0", "42"}, [&] { ++installs; }));
    EXPECT_TRUE(updater->isDeferringInstall());
    EXPECT_EQ(updater->statusText(), "更新已下载，等待连接或设置完成后安装并重启");
    // A cycle that ends without an error normally changes the status, but the text of a held
    // install takes precedence.
    updater->didFinishUpdateCycle(std::nullopt);
    EXPECT_EQ(updater->statusText(), "更新已下载，等待连接或设置完成后安装并重启");

    rt.advance(5);
    ASSERT_FALSE(model->shell().loginItemBusy());
    connections->isBusy = false;
    // Time since the hold is now 10.5 seconds. With polls on whole seconds, the sheet closes
    // between two of them: at 10.9 nothing has run, and at 11.1 the poll at 11 has installed.
    rt.advance(5.5);
    EXPECT_EQ(installs, 0) << "the sheet is still shown";
    // Half-way between two polls: the next one installs.
    model->setup().setShowSetup(false);
    rt.advance(0.4);
    EXPECT_EQ(installs, 0);
    rt.advance(0.2);
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(updater->isDeferringInstall());
    EXPECT_EQ(updater->statusText(), "正在安装更新并重启…");
    rt.advance(10);
    EXPECT_EQ(installs, 1);
}

TEST_F(AppUpdaterTest, ASecondHoldReplacesTheFirstAndOnlyTheLatestRuns) {
    startAll();
    connections->isBusy = true;
    std::vector<int> ran;
    EXPECT_TRUE(updater->shouldPostponeRelaunch({"1.4.0", "42"}, [&] { ran.push_back(1); }));
    // The half second puts the two holds out of step: polls of the first would fall at 6 seconds
    // and those of the second at 6.5. The flag clears at 5.5 and the check comes at 6.6, so a
    // first loop that was still alive would have added its 1.
    rt.advance(2.5);
    EXPECT_TRUE(updater->shouldPostponeRelaunch({"1.4.1", "43"}, [&] { ran.push_back(2); }));
    rt.advance(3);
    connections->isBusy = false;
    rt.advance(1.1);
    EXPECT_EQ(ran, std::vector<int>{2});
    rt.advance(5);
    EXPECT_EQ(ran, std::vector<int>{2});
}

TEST_F(AppUpdaterTest, WithTheModelGoneNothingInstalls) {
    startAll();
    int installs = 0;
    model.reset();
    rt.runReady();
    // A missing model counts as not idle, so the install is held and stays held, however long the
    // loop polls.
    EXPECT_TRUE(updater->shouldPostponeRelaunch({"1.4.0", "42"}, [&] { ++installs; }));
    rt.advance(30);
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(updater->holdsInstall());
    // The loop ends with the updater.
    updater.reset();
    rt.advance(5);
    EXPECT_EQ(installs, 0);
}

TEST_F(AppUpdaterTest, TheRelaunchCallbackJournalsAndAllowsTermination) {
    startAll();
    // The flag is static and outlives the test. It is cleared first so that a true can only come
    // from the callback, and again at the end so that later tests do not inherit it.
    ControllerAppDelegateFlags::explicitTerminationRequested = false;
    updater->willRelaunchApplication();
    EXPECT_TRUE(ControllerAppDelegateFlags::explicitTerminationRequested);
    const auto lines = journal.named("update.relaunch");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().second.find("termination=allowed"), std::string::npos);
    ControllerAppDelegateFlags::explicitTerminationRequested = false;
}

}  // namespace
}  // namespace zd::controller::testing
