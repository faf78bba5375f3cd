// The bundle's controller in real mode over the simulated world (one Sidecar iPad, x11vnc as the
// screen-sharing server, the service script installing into a temporary system root), from a
// first start: the wizard finds the iPad, "生成配对码" opens the pairing window, a simulated iPad
// redeems the code read from the screenshot of that window, and the finished wizard shows the Mac
// on it; the settings list the paired iPad and take Escape and Return, and "退出" ends the
// program with status 0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <X11/keysym.h>

#include "Support/Json.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Fixtures/QRScan.hpp"
#include "Tests/Walkthrough/RealWorldWalkthrough.hpp"

namespace zd::testing {
namespace {

class RealWalkthrough : public RealWorldWalkthrough {
protected:
    RealWalkthrough() : RealWorldWalkthrough("real") {}
    void TearDown() override {
        if (!session.running()) return;
        session.controller().signal(SIGTERM);
        session.controller().wait(std::chrono::seconds(20));
    }
    Json status() { return session.askControlTool("status"); }
    bool wizardShown() { return session.shows("设置 Orvo 助手"); }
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

    // Redeemed, the window says so; "返回设置" closes it and the wizard says the iPad is paired.
    ASSERT_TRUE(session.waitForText("配对成功", std::chrono::seconds(60)));
    session.snapshot("pairing-confirmed");
    ASSERT_TRUE(session.pressButton("返回设置", "Mac 配对码"));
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

    // The settings list the iPad as paired; Escape is "取消", Return is "完成".
    const auto settings = [&] { return session.tree().find(session.pid(), {.role = "push button", .name = "完成"}).has_value(); };
    ASSERT_TRUE(session.pressUntil({.role = "push button", .name = "设备与连接", .window = WalkthroughSession::mainTitle}, settings));
    ASSERT_TRUE(session.waitForText("客厅 iPad"));
    const auto cancel = session.await({.role = "push button", .name = "取消"});
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(session.waitUntil([&] { return session.tree().enabled(*cancel); }));
    session.snapshot("settings");
    session.key({}, XK_Escape, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"})) << "Escape did not cancel the settings";
    EXPECT_TRUE(session.gone({.role = "dialog"})) << "the sheet stayed";
    ASSERT_TRUE(session.pressUntil({.role = "push button", .name = "设备与连接", .window = WalkthroughSession::mainTitle}, settings));
    // The keys act once the sheet is no longer busy (its first look at screen sharing).
    const auto done = session.await({.role = "push button", .name = "完成"});
    ASSERT_TRUE(done);
    ASSERT_TRUE(session.waitUntil([&] { return session.tree().enabled(*done); }));
    session.key({}, XK_Return, WalkthroughSession::mainTitle);
    EXPECT_TRUE(session.gone({.role = "push button", .name = "完成"})) << "Return did not finish the settings";

    // "退出" from the window's own menu ends the program with status 0.
    session.key({XK_Control_L}, XK_q, WalkthroughSession::mainTitle);
    const auto end = session.controller().wait(std::chrono::seconds(60));
    EXPECT_TRUE(session.controller().finished());
    EXPECT_EQ(end.status, 0) << end.err.substr(end.err.size() > 3000 ? end.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace zd::testing
