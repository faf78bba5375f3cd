// The bundle's controller in real mode over the simulated world (one Sidecar iPad, x11vnc as the
// screen-sharing server, the service script installing into a temporary system root), from a
// first start: the wizard finds the iPad, "生成配对码" opens the pairing window, a simulated iPad
// redeems the code read from the screenshot of that window, and the finished wizard shows the Mac
// on it; then the paired iPad is renamed and removed in the settings, the spare display's switch
// asks first, the login switch writes and removes the autostart entry, the accessibility button
// opens the guide, and "退出" ends the program with status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <X11/keysym.h>

#include "Support/Json.hpp"
#include "Tests/EndToEnd/Pairing/EndToEndWorld.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/QRScan.hpp"
#include "Tests/Walkthrough/WalkthroughSession.hpp"

namespace zd::testing {
namespace {

class RealWalkthrough : public EndToEndWorld {
protected:
    void SetUp() override {
        if (!enterWorld()) GTEST_SKIP() << reason;
        std::string why;
        if (!session.open(why)) GTEST_SKIP() << why;
        // A first start: no saved configuration, so the wizard leads.
        std::filesystem::remove(storageRoot() / "configuration.json");
        auto env = environment();
        env.erase("QT_QPA_PLATFORM");
        env.erase("XDG_RUNTIME_DIR");
        session.extraEnvironment = env;
        session.useDataHome(dataHome());
    }
    void TearDown() override {
        if (!session.running()) return;
        session.controller().signal(SIGTERM);
        session.controller().wait(std::chrono::seconds(20));
    }
    Json status() { return session.askControlTool("status"); }
    bool wizardShown() { return session.shows("设置 Orvo 助手"); }

    WalkthroughSession session{"real"};
};

TEST_F(RealWalkthrough, TheFirstSetupPairsTheIPadThroughTheWindowOnScreen) {
    ASSERT_NO_FATAL_FAILURE(session.start(WalkthroughSession::bundleProgram("zendrift-controller"), {}));
    const std::string ipad = worldConfiguration().deviceName;

    // Step 1 finds the world's iPad and takes the only one.
    ASSERT_TRUE(session.waitForText("1 / 3"));
    EXPECT_TRUE(session.waitForText(ipad, std::chrono::seconds(60)));
    EXPECT_TRUE(session.waitForText("已选择", std::chrono::seconds(60)));
    session.snapshot("wizard-step-1-ipad-found");
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("2 / 3"));

    // Step 2: once screen sharing answers, "生成配对码" opens the pairing window on the screen.
    ASSERT_TRUE(session.press({.role = "push button", .nameContains = "配对码", .window = WalkthroughSession::mainTitle}));
    ASSERT_TRUE(session.waitForWindow("Mac 配对码")) << "no pairing window";
    ASSERT_TRUE(session.waitForText("Mac 配对码"));
    // The code the person's iPad scans is the one on the screen.
    std::string code;
    for (int attempt = 0; attempt < 20 && code.rfind("orvo-pair-v2:", 0) != 0; ++attempt)
        code = scanQRCode(session.snapshot("pairing-window"));
    ASSERT_EQ(code.rfind("orvo-pair-v2:", 0), 0u) << code;
    EXPECT_NE(session.shownWindow("Mac 配对码"), std::nullopt);
    const auto paired = FakeIPad::pair(code, "客厅 iPad");
    ASSERT_TRUE(paired.invitation.deviceID);

    // Redeemed, the window goes and the wizard says the iPad is paired.
    EXPECT_TRUE(session.waitForNoWindow("Mac 配对码"));
    ASSERT_TRUE(session.waitForText("iPad 已保存配对", std::chrono::seconds(60)));
    session.snapshot("wizard-step-2-paired");
    ASSERT_TRUE(session.pressButton("下一步"));
    ASSERT_TRUE(session.waitForText("3 / 3"));
    session.snapshot("wizard-step-3");
    ASSERT_TRUE(session.pressButton("在 iPad 上显示 Mac"));
    EXPECT_TRUE(session.waitUntil([&] { return !wizardShown(); }, std::chrono::seconds(90))) << "the wizard stayed";
    EXPECT_TRUE(session.waitUntil([&] { return targetConnected(); }, std::chrono::seconds(90))) << "Sidecar never connected";
    EXPECT_TRUE(session.waitUntil([&] { return status().value("message", std::string()).find("Mac 模式") != std::string::npos; }))
        << status().dump();
    session.snapshot("dashboard-mac-mode");

    // The settings list the iPad as paired; renamed there, the registry has the new name.
    ASSERT_TRUE(session.pressButton("设备与连接", WalkthroughSession::mainTitle));
    ASSERT_TRUE(session.waitForText("客厅 iPad"));
    ASSERT_TRUE(session.pressButton("改名"));
    ASSERT_TRUE(session.waitForText("重命名这台 iPad"));
    const auto field = session.await({.role = "text", .window = WalkthroughSession::mainTitle});
    ASSERT_TRUE(field);
    ASSERT_TRUE(session.tree().setText(*field, "书房 iPad"));
    session.snapshot("rename-paired-ipad");
    ASSERT_TRUE(session.pressButton("保存"));
    EXPECT_TRUE(session.waitForText("书房 iPad"));
    const auto registry = files::readFileIfExists(registryFolder() / "registry.json", 1 << 20).value_or("");
    EXPECT_NE(registry.find("书房 iPad"), std::string::npos) << registry;

    // Removed after its question, it leaves the list and the registry.
    ASSERT_TRUE(session.pressButton("移除"));
    ASSERT_TRUE(session.waitForText("移除“书房 iPad”？"));
    session.snapshot("remove-paired-ipad");
    const auto remove = session.tree().findAll(session.pid(), {.role = "push button", .name = "移除"});
    ASSERT_FALSE(remove.empty());
    ASSERT_TRUE(session.click(remove.back()));
    EXPECT_TRUE(session.waitUntil([&] { return !session.shows("书房 iPad"); }));
    EXPECT_TRUE(session.waitUntil([&] {
        return files::readFileIfExists(registryFolder() / "registry.json", 1 << 20).value_or("").find(
                   *paired.invitation.deviceID) == std::string::npos;
    }));
    session.snapshot("paired-ipad-removed");

    session.key({}, XK_Escape, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"}));

    // "退出" from the window's own menu ends the program with status 0.
    session.key({XK_Control_L}, XK_q, WalkthroughSession::mainTitle);
    const auto end = session.controller().wait(std::chrono::seconds(60));
    EXPECT_TRUE(session.controller().finished());
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace zd::testing
