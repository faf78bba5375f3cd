/*
 * Drives the Qt bridge over an AppUpdater with a scripted framework and counts the change signals.
 * A change goes from the framework, or from a callback such as didFindValidUpdate(), into the
 * updater and on to the bridge, which emits a signal and offers the new value to Qt.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScriptedUpdateFramework.hpp"
#include "ZendriftController/App/Qt/AppUpdaterBridge.hpp"

namespace zd::controller::testing {
namespace {

TEST(AppUpdaterBridge, NotifiesEveryPublishedChangeAndShowsTheReminder) {
    asio::io_context io;
    zd::testing::PrivateFolder folder("zd-updater-bridge");
    UserDefaults defaults(folder.path() / "defaults.json");
    auto framework = std::make_shared<zd::testing::ScriptedUpdateFramework>();
    AppUpdaterEnvironment e;
    e.executor = io.get_executor();
    e.framework = framework;
    e.bundleIdentifier = std::string(core::UpdatePolicy::productionBundleIdentifier);
    e.feedURL = "https://updates.example.net/feed.xml";
    e.installedBuild = "41";
    e.defaults = &defaults;
    e.journal = {};
    auto updater = AppUpdater::make(std::move(e));
    AppUpdaterBridge bridge(updater);
    int status = 0, failure = 0, title = 0, canCheck = 0;
    QObject::connect(&bridge, &AppUpdaterBridge::statusTextChanged, [&] { ++status; });
    QObject::connect(&bridge, &AppUpdaterBridge::lastFailureChanged, [&] { ++failure; });
    QObject::connect(&bridge, &AppUpdaterBridge::reminderTitleChanged, [&] { ++title; });
    QObject::connect(&bridge, &AppUpdaterBridge::canCheckForUpdatesChanged, [&] { ++canCheck; });

    EXPECT_TRUE(bridge.isAvailable());
    EXPECT_TRUE(bridge.unavailableReason().isNull());
    bridge.checkForUpdates();
    EXPECT_EQ(framework->calls.checks, 1);
    EXPECT_EQ(bridge.statusText(), QString("正在检查更新…"));
    framework->setCanCheck(true);
    // The change made by setCanCheck() is counted once the context has run. It is not run again,
    // so the signals below must come during the updater's calls themselves.
    io.run();
    EXPECT_EQ(canCheck, 1);
    EXPECT_TRUE(bridge.canCheckForUpdates());

    // Earlier steps may have signalled the title too, so the found update is measured from here.
    const int titles = title;
    updater->didFindValidUpdate({"1.4.0", "42"});
    EXPECT_EQ(bridge.reminderTitle().toString(), QString("1.4.0 (42)"));
    EXPECT_EQ(title, titles + 1);
    updater->didAbort({std::string(core::UpdatePolicy::updaterErrorDomain), 2001, std::nullopt});
    EXPECT_EQ(bridge.lastFailure().toString(), QString("检查失败：无法下载更新信息或更新包"));
    EXPECT_EQ(failure, 1);
    // This total covers all steps since the signals were connected.
    EXPECT_EQ(status, 3);
}

}  // namespace
}  // namespace zd::controller::testing
