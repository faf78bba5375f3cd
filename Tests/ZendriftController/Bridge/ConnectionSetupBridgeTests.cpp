// The connection setup's adapter: each published value announces itself, the section rule is
// computed, the views' writes reach the model, and operations started here end on the handle.
#include <gtest/gtest.h>

#include "Tests/Fixtures/ScriptedPresenter.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"

namespace zd::controller::testing {
namespace {

// Builds the adapter over the model from makeSetup(), on the base fixture's executor and clock, so
// the tests decide when work runs and time passes.
class ConnectionSetupBridgeTest : public SetupTest {
protected:
    ConnectionSetupBridgeTest() {
        qtApplication();
        makeSetup();
        bridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock());
    }
    // The adapter goes before the base fixture, whose runtime it was built on.
    ~ConnectionSetupBridgeTest() override { bridge.reset(); }

    std::unique_ptr<ConnectionSetupBridge> bridge;
};

// Drives the model directly, one value per step, and lets the watch judge the adapter after each.
// A published value that the adapter forgets to announce fails under the name of its step.
TEST_F(ConnectionSetupBridgeTest, EveryPublishedValueNotifiesAndTheSectionRuleFollows) {
    PropertyWatch watch(bridge.get());
    auto& s = *setup;
    // The steps share one model and run in this order, so each starts from what the earlier ones
    // left. Wireless is switched on and then off again to cover a change in both directions.
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"busy", [&] { s.busy = true; }},
        {"notice", [&] { s.notice = "已重命名这台 iPad。"; }},
        {"usb devices", [&] { s.usbDevices = {shared::USBDevice{"00008103-000A1B2C3D4E", 3}}; }},
        {"selected usb", [&] { s.selectedUSB = "00008103-000A1B2C3D4E"; }},
        {"usb running", [&] { s.usbRunning = true; }},
        {"wireless running", [&] { s.wirelessRunning = true; }},
        {"wireless stopped", [&] { s.wirelessRunning = false; }},
        {"pairing exists", [&] { s.pairingExists = true; }},
        {"video running", [&] { s.videoRunning = true; }},
        {"video notice", [&] { s.videoNotice = "视频服务已关闭。"; }},
        {"account", [&] { s.account = "tester"; }},
        {"sharing readiness", [&] { s.sharingReadiness = core::ScreenSharingReadiness::responsive; }},
        {"probe", [&] { s.sharingProbeInFlight = true; }},
        {"file vault", [&] { s.fileVaultNote = "FileVault 已开启"; }},
        {"qr image", [&] { s.qrImage = QRImage{2, {0, 255, 255, 0}}; }},
        {"confirmed", [&] { s.pairingConfirmed = true; }},
        {"consumed", [&] { s.pairingConsumed = true; }},
        {"expired", [&] { s.pairingExpired = true; }},
        {"wireless update", [&] { s.wirelessUpdateNeeded = true; }},
        {"wireless error", [&] { s.wirelessUpdateError = "已取消授权。"; }},
        {"rows", [&] { s.pairedDevices = {shared::PairedDeviceRow{"A", "客厅 iPad", std::nullopt, "今天", "刚刚",
                                                                  {shared::PairedDeviceBadge::inUse}, {}}}; }},
        {"banner", [&] { s.pairedDeviceBanner = shared::PairedDeviceBanner{"已配对 iPad 列表丢失。",
                                                                           shared::PairedDeviceBanner::Action::recover}; }},
        {"empty text", [&] { s.pairedDeviceEmptyMessage = std::string("还没有已配对的 iPad"); }},
        {"same value again", [&] { s.notice = "已重命名这台 iPad。"; }},
    };
    // The last step writes the notice the model already holds. Nothing changes there, so a NOTIFY
    // sent for it would be reported by check() as notified unchanged.
    for (const auto& [name, step] : steps) {
        step();
        watch.check(name);
    }
    EXPECT_TRUE(bridge->showsPairedDevices());
    const auto row = bridge->pairedDevices().front().value<PairedDeviceRowGadget>();
    EXPECT_EQ(row.badges, QStringList{QStringLiteral("inUse")});
    EXPECT_EQ(row.badgeTexts, QStringList{QStringLiteral("正在使用")});
    // The row was built with std::nullopt among its values; the gadget must hand the view a null
    // here.
    EXPECT_TRUE(row.model.isNull());
    EXPECT_EQ(bridge->pairedDeviceBanner().value<BannerGadget>().action, QStringLiteral("recover"));
    // The expected label comes from the model's own device, so the adapter has to pass that text
    // on and not compose another.
    EXPECT_EQ(bridge->usbDevices().front().value<USBDeviceGadget>().label,
              QString::fromStdString(s.usbDevices->front().label()));
}

// The account has a space on both sides to show that the adapter passes text on untrimmed.
TEST_F(ConnectionSetupBridgeTest, TheViewsWritesReachTheModel) {
    bridge->setAccount(QStringLiteral(" 张三 "));
    EXPECT_EQ(*setup->account, " 张三 ");
    bridge->setSelectedUSB(QStringLiteral("serial-1"));
    EXPECT_EQ(*setup->selectedUSB, "serial-1");
}

TEST_F(ConnectionSetupBridgeTest, AnOperationStartedHereEndsOnItsHandle) {
    // A rename of an iPad the registry does not hold: the failure is the model's notice, and the
    // operation ends on its handle without an error of its own.
    std::unique_ptr<OperationHandle> handle(bridge->renamePairedDevice(
        QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), QStringLiteral("书房 iPad")));
    // Runs whatever is ready and moves virtual time by 0.1 s only when nothing was. The limit of
    // 100 rounds, at most about 10 virtual seconds, turns an operation that never ends into a
    // failed assertion below, not a hang.
    for (int i = 0; i < 100 && !handle->done(); ++i)
        if (rt.runReady() == 0) rt.advance(0.1);
    ASSERT_TRUE(handle->done());
    EXPECT_TRUE(handle->error().isEmpty());
    EXPECT_FALSE(handle->cancelled());
    EXPECT_FALSE(bridge->notice().isEmpty());
}

}  // namespace
}  // namespace zd::controller::testing
