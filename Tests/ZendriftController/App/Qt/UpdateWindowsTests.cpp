// The update framework's standard windows offscreen: each stage shows and draws, each choice
// reaches its callback once, and "skip this version" reaches the updater's menu reminder.
#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>

#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ZendriftQmlPlugins.hpp"
#include "Tests/ZendriftController/App/Qt/AppQtHarness.hpp"
#include "ZendriftController/App/AppUpdater.hpp"
#include "ZendriftController/App/Qt/UpdateWindows.hpp"

// The application object lives to the end of the process, and with it fontconfig's cache.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zd::controller {
namespace {

// Stands in for the network: whatever URL it is given, it answers 200 with a feed of one item,
// build 42. It awaits nothing, so the fetch takes no virtual time, and 42 against the installed
// build 41 makes the item an offer.
Awaitable<update::DownloadResult> updateWindowsFeed(std::string) {
    co_return update::DownloadResult{
        200, R"({"items": [{"displayVersion": "1.4.0", "build": "42", "url": "https://updates.invalid/a.tar.xz",
                 "length": 3, "signature": "x"}]})"};
}

TEST(UpdateWindows, EachStageShowsAndSkippingReachesTheMenuReminder) {
    // The process's one application object, whichever suite runs first.
    testing::widgetsApplication();
    // The runtime, folder and defaults come before the updater on purpose: locals go in reverse
    // order, and the updater holds the runtime's executor and a plain pointer to the defaults.
    zd::test::VirtualRuntime rt;
    zd::testing::PrivateFolder folder("zd-update-windows");
    UserDefaults defaults(folder.path() / "defaults.json");
    auto windows = std::make_shared<QmlUpdateWindows>();

    update::FeedUpdateSettings s;
    s.executor = rt.executor();
    s.op = rt.op();
    s.feedURL = "https://updates.invalid/feed.json";
    s.installedBuild = "41";
    s.installedVersion = "1.3.2";
    s.windows = windows;
    s.fetch = [](Op, std::string url, update::DownloadOptions) { return updateWindowsFeed(std::move(url)); };
    AppUpdaterEnvironment e;
    e.executor = rt.executor();
    e.clock = rt.clock();
    e.framework = std::make_shared<update::FeedUpdateFramework>(s);
    e.bundleIdentifier = std::string(core::UpdatePolicy::productionBundleIdentifier);
    e.feedURL = s.feedURL;
    e.installedBuild = "41";
    e.defaults = &defaults;
    e.journal = {};
    auto updater = AppUpdater::make(std::move(e));
    ASSERT_TRUE(updater->isAvailable());
    // The call only begins the cycle. Its coroutines run when virtual time advances, so nothing
    // can be read from the window before that.
    updater->checkForUpdates();
    rt.advance(1);

    ASSERT_TRUE(windows->window());
    QQuickItem* root = windows->window()->rootObject();
    EXPECT_EQ(root->property("stage").toString(), QStringLiteral("found"));
    EXPECT_EQ(root->property("displayVersion").toString(), QStringLiteral("1.4.0"));
    EXPECT_EQ(root->property("installedVersion").toString(), QStringLiteral("1.3.2"));
    EXPECT_FALSE(windows->window()->grabWindow().isNull());
    EXPECT_EQ(updater->statusText(), "发现新版本 1.4.0");

    // Raises the QML signal by name, as the button would. The choice goes through the windows and
    // the framework to the updater, which stores the build. The cycle then closes the window, so
    // root is stale after this advance and is fetched again below.
    QMetaObject::invokeMethod(root, "skipRequested");
    rt.advance(1);
    // A missing dictionary becomes an empty map, whose lookup gives "", so the check fails with a
    // readable difference.
    EXPECT_EQ(defaults.stringDictionary("MenuUpdateReminder.state").value_or(std::map<std::string, std::string>{})["skippedBuild"],
              "42");
    EXPECT_FALSE(updater->menuReminder()->titleVersion()) << "a skipped build is not reminded of";
    EXPECT_EQ(windows->window(), nullptr) << "the cycle's end closes the window";

    // The download and the ready stage, with their own answers.
    update::FeedItem item{"1.4.0", "42", "https://updates.invalid/a.tar.xz", 10, "x", false, false};
    int cancels = 0;
    // From here the windows are called directly, with no updater cycle behind them.
    windows->showDownloading(item, 4, 10, [&] { ++cancels; });
    root = windows->window()->rootObject();
    EXPECT_EQ(root->property("stage").toString(), QStringLiteral("downloading"));
    EXPECT_EQ(root->property("received").toDouble(), 4);
    EXPECT_FALSE(windows->window()->grabWindow().isNull());
    QMetaObject::invokeMethod(root, "cancelRequested");
    EXPECT_EQ(cancels, 1);
    std::vector<bool> answers;
    // The same window moves on to the ready stage, which is why root stays usable.
    windows->showReady(item, [&](bool now) { answers.push_back(now); });
    EXPECT_EQ(root->property("stage").toString(), QStringLiteral("ready"));
    EXPECT_FALSE(windows->window()->grabWindow().isNull());
    QMetaObject::invokeMethod(root, "relaunchRequested");
    // The second press must find the callback already spent: answers stays {true}.
    QMetaObject::invokeMethod(root, "relaunchRequested");
    EXPECT_EQ(answers, std::vector<bool>{true}) << "one answer";
    // A new showReady arms a new answer, so closing adds false to the list.
    windows->showReady(item, [&](bool now) { answers.push_back(now); });
    windows->window()->close();
    EXPECT_EQ(answers, (std::vector<bool>{true, false})) << "closing the window is later";
    windows->close();
    // No event loop runs here, so objects given to deleteLater would stay; this delivers their
    // deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace zd::controller
