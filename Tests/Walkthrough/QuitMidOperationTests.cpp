// The bundle's controller quit in the middle of its longer operations, once by SIGTERM (as the
// session's end quits it) and once by "退出" in its tray menu: the download of an update whose
// server never answers, and a pairing code on offer in its window with the listener the iPad
// would redeem it on. Every run ends with status 0, and the sanitizers report nothing.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <csignal>
#include <string>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Base64.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/UpdateServer.hpp"
#include "Tests/Walkthrough/RealWorldWalkthrough.hpp"

namespace zd::testing {
namespace {

enum class Quit { bySignal, byMenu };

const char* quitName(Quit how) { return how == Quit::bySignal ? "SIGTERM" : "退出"; }

// Quits the running controller as asked and checks how it ended.
void quitCleanly(WalkthroughSession& session, Quit how) {
    if (how == Quit::bySignal)
        session.controller().signal(SIGTERM);
    else
        // "退出", the tray menu's last item.
        ASSERT_NO_FATAL_FAILURE(session.chooseFromTray(-1));
    const auto end = session.controller().wait(std::chrono::seconds(60));
    ASSERT_TRUE(session.controller().finished()) << quitName(how) << " did not end the controller";
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
    EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("runtime error"), std::string::npos) << end.err;
}

class QuitDuringUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        ZD_OPEN_WALKTHROUGH(session);
        std::filesystem::create_directories(session.storage());
        core::ControllerStorage::write(finishedDemoConfiguration(), session.storage() / "configuration.json");
        // A newer build than the bundle's, whose archive the server never sends.
        server.serve("/feed.json", 200,
                     R"({"items": [{"displayVersion": "9.0", "build": "2", "url": ")" + server.url("/Orvo-2.tar.xz") +
                         R"(", "length": 4096, "signature": ")" + base64Encode(Data(64, 1)) + R"("}]})");
        server.withhold("/Orvo-2.tar.xz");
        session.extraEnvironment["ZENDRIFT_BUNDLE_ROOT"] =
            bundleWithFeed(ZD_BUNDLE_DIR, bundles.path(), server.url("/feed.json"), base64Encode(Data(32, 7))).string();
    }

    UpdateServer server;
    PrivateFolder bundles{"zdwu"};
    WalkthroughSession session{"quit-update"};
};

TEST_F(QuitDuringUpdate, TheControllerEndsCleanlyWhileItsDownloadWaits) {
    for (const Quit how : {Quit::bySignal, Quit::byMenu}) {
        SCOPED_TRACE(quitName(how));
        const int downloads = server.requests("/Orvo-2.tar.xz");
        // No reminder of the last run's update in the menu, so that its items stand where they did.
        std::filesystem::remove(session.home() / ".config" / "zendrift" / "user-defaults.json");
        ASSERT_NO_FATAL_FAILURE(session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {"--demo"}));
        // "检查更新…", the third item from the end; the found update is installed from its window.
        ASSERT_NO_FATAL_FAILURE(session.chooseFromTray(-3));
        ASSERT_TRUE(session.waitForWindow("软件更新")) << "no update window";
        ASSERT_TRUE(session.pressButton("安装更新", "软件更新"));
        ASSERT_TRUE(session.waitUntil([&] { return server.requests("/Orvo-2.tar.xz") == downloads + 1; }))
            << "the download never started";
        ASSERT_NO_FATAL_FAILURE(quitCleanly(session, how));
        // The transfer went with the program.
        EXPECT_TRUE(session.waitUntil([&] { return server.abandoned("/Orvo-2.tar.xz") == downloads + 1; }));
    }
}

class QuitDuringPairing : public RealWorldWalkthrough {
protected:
    QuitDuringPairing() : RealWorldWalkthrough("quit-pairing") {}

    // From the wizard's first step (or its second, where a quit left it) to the code on offer in
    // the pairing window.
    void offerCode() {
        ASSERT_TRUE(session.waitUntil([&] { return session.shows("1 / 3") || session.shows("2 / 3"); }))
            << "no wizard";
        if (session.shows("1 / 3")) {
            ASSERT_TRUE(session.waitForText("已选择", std::chrono::seconds(60)));
            ASSERT_TRUE(session.pressButton("下一步"));
            ASSERT_TRUE(session.waitForText("2 / 3"));
        }
        const auto window = [&] { return session.shownWindow("Mac 配对码").has_value(); };
        ASSERT_TRUE(session.press({.role = "push button", .nameContains = "配对码", .window = WalkthroughSession::mainTitle}));
        // Preparing installs the wireless service first.
        ASSERT_TRUE(session.waitUntil(window, std::chrono::seconds(90)))
            << "no pairing window:\n" << session.tree().allText(session.pid());
        ASSERT_TRUE(session.waitForText("可用一次"));
    }
};

TEST_F(QuitDuringPairing, TheControllerEndsCleanlyWhileItsCodeIsOnOffer) {
    for (const Quit how : {Quit::byMenu, Quit::bySignal}) {
        SCOPED_TRACE(quitName(how));
        ASSERT_NO_FATAL_FAILURE(session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {}));
        ASSERT_NO_FATAL_FAILURE(offerCode());
        ASSERT_NO_FATAL_FAILURE(quitCleanly(session, how));
    }
}

}  // namespace
}  // namespace zd::testing
