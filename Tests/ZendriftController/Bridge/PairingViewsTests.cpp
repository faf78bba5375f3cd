// The pairing window's rules without a window manager: where the panel goes on a screen, the
// countdown in virtual time, the window probe keeping only its own reference, and the setup view
// preparing a code and then showing it.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "Tests/ZendriftController/ConnectionSetup/PairingHarness.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Views/ConnectionSetupViewController.hpp"
#include "ZendriftController/Views/ConnectionSetupWindowProbe.hpp"
#include "ZendriftController/Views/PairingCodeViewController.hpp"
#include "ZendriftController/Views/PairingPanel.hpp"

namespace zd::controller::testing {
namespace {

// Places the panel by pure arithmetic, so no window is needed. On 1440 x 1000 a 440 x 590 panel
// lands at x = (1440 - 440) / 2 = 500 and y = (1000 - 590) / 2 = 205. At 600 high, a margin of 40
// above and below leaves a height of 520. At 400 high that would leave 320, so the height stops at
// 360. At 370 high, centring would give y = 5 and 5 points below; the panel moves up to -2
// instead, which keeps 12 points free under it.
TEST(PairingPanelPlacement, CentredOnTheAvailableAreaAndNeverTooLow) {
    struct Case {
        const char* name;
        QRect available;
        QRect panel;
    };
    const std::vector<Case> cases = {
        {"1000 points high", {0, 0, 1440, 1000}, {500, 205, 440, 590}},
        {"600 points high", {0, 0, 1024, 600}, {292, 40, 440, 520}},
        {"a screen to the right, below a menu bar", {1280, 25, 1024, 743}, {1572, 102, 440, 590}},
        {"too small for the margin", {0, 0, 800, 400}, {180, 20, 440, 360}},
        {"so low the panel rises to keep its gap", {0, 0, 800, 370}, {180, -2, 440, 360}},
        {"no screen", PairingPanel::noScreen, {292, 89, 440, 590}},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingPanel::placement(c.available), c.panel) << c.name;
}

// The remaining time is rounded up to whole seconds before it is split: 59.001 s becomes 60 and
// reads 1:00, and 0.2 s still reads 0:01. At or past the expiry the value stays at zero and never
// goes negative. Minutes are not carried into hours, so 3725 s = 62 * 60 + 5 reads 62:05.
TEST(PairingCodeCountdown, WholeMinutesAndTwoDigitSecondsRoundedUp) {
    const Date expiry = Date::fromReference(1000);
    struct Case {
        double left;
        const char* text;
    };
    for (const auto& c : std::vector<Case>{{600, "10:00"}, {61, "1:01"}, {60, "1:00"}, {59.001, "1:00"}, {0.2, "0:01"},
                                           {0, "0:00"}, {-0.5, "0:00"}, {-3600, "0:00"}, {3725, "62:05"}}) {
        // The current time is built backwards from the expiry, so a negative left puts it after
        // the expiry.
        const auto remaining = PairingCodeViewController::remainingSeconds(expiry, expiry.adding(-c.left));
        EXPECT_EQ(PairingCodeViewController::countdownText(remaining).toStdString(),
                  std::string("剩余 ") + c.text + " · 可用一次 · 关闭即失效")
            << c.left;
    }
}

class PairingViewsTest : public PairingTest {
protected:
    PairingViewsTest() { qtApplication(); }
    // The rules are given a raw pointer to the bridge, so they go first. Both go while the base
    // fixture's setup and runtime still exist, because a derived destructor's body runs before the
    // base is destroyed.
    ~PairingViewsTest() override {
        rules.reset();
        bridge.reset();
    }
    // The setup must exist by now, so each test calls makeSetup or makeScripted before this.
    void makeBridge() { bridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock()); }
    // Shows the view and lets its first refresh finish.
    void showView() {
        rules = std::make_unique<ConnectionSetupViewController>();
        rules->setSetup(bridge.get());
        // No QML engine creates the controller here, so the test completes it by hand, after the
        // setup has been assigned.
        rules->componentComplete();
        // Work already queued has to start before the wait below looks at busy; a refresh that has
        // not begun would otherwise look like one that has finished.
        rt.runReady();
        zd::testing::requireUntil([&] { return !*setup->busy; }, modelTurn);
    }

    std::unique_ptr<ConnectionSetupBridge> bridge;
    std::unique_ptr<ConnectionSetupViewController> rules;
};

// Drives the countdown in virtual time only. With 61 s on the ticket, 0.5 s later 60.5 s are left,
// which rounds up to 61 and still reads 1:01; at exactly 60 the line changes.
TEST_F(PairingViewsTest, TheCountdownFollowsTheClockEverySecond) {
    makeSetup();
    makeBridge();
    shared::PairingTicket ticket;
    ticket.macName = "Studio Mac";
    ticket.expiresAt = rt.wallNow().adding(61);
    setup->invitation = ticket;

    PairingCodeViewController countdown;
    countdown.setSetup(bridge.get());
    countdown.componentComplete();
    const auto line = [&] { return countdown.countdown().toStdString(); };
    EXPECT_EQ(line(), "剩余 1:01 · 可用一次 · 关闭即失效");
    rt.advance(0.5);
    EXPECT_EQ(line(), "剩余 1:01 · 可用一次 · 关闭即失效") << "redrawn on the second, not in between";
    rt.advance(0.5);
    EXPECT_EQ(line(), "剩余 1:00 · 可用一次 · 关闭即失效");
    rt.advance(59);
    EXPECT_EQ(line(), "剩余 0:01 · 可用一次 · 关闭即失效");
    // This goes 4 s past the expiry, and the line stays at 0:00.
    rt.advance(5);
    EXPECT_EQ(line(), "剩余 0:00 · 可用一次 · 关闭即失效");

    // A new ticket redraws at once; no ticket, no line.
    ticket.expiresAt = rt.wallNow().adding(600);
    // The clock does not move between this assignment and the check, so the redraw has to come
    // from the invitation changing and not from a tick.
    setup->invitation = ticket;
    EXPECT_EQ(line(), "剩余 10:00 · 可用一次 · 关闭即失效");
    setup->invitation = std::nullopt;
    EXPECT_EQ(line(), "");
}

// A probe records its window on the bridge once it has both a setup and a window, in whichever
// order they arrive. When it leaves or is destroyed it clears the reference only if the bridge
// still names its own window, so an old view cannot wipe what a newer one recorded.
TEST_F(PairingViewsTest, AProbeClearsTheWindowOnlyWhileItIsItsOwn) {
    makeSetup();
    makeBridge();
    QQuickWindow first, second;
    auto older = std::make_unique<ConnectionSetupWindowProbe>();
    older->setSetup(bridge.get());
    // Giving the probe a visual parent inside the window's content puts it in that window without
    // the window being shown. It does not pass ownership, which stays with the unique_ptr.
    older->setParentItem(first.contentItem());
    EXPECT_EQ(bridge->sharingProbeWindow(), &first);

    // A newer view on another window takes the reference; the older one going leaves it.
    auto newer = std::make_unique<ConnectionSetupWindowProbe>();
    newer->setParentItem(second.contentItem());
    EXPECT_EQ(bridge->sharingProbeWindow(), &first) << "a probe without a setup records nothing";
    newer->setSetup(bridge.get());
    EXPECT_EQ(bridge->sharingProbeWindow(), &second);
    // The bridge names the second window by now while this probe sits in the first, so its
    // destruction must leave the reference alone.
    older.reset();
    EXPECT_EQ(bridge->sharingProbeWindow(), &second);

    // Moving the view follows it; taking it out of its window clears its own reference.
    newer->setParentItem(first.contentItem());
    EXPECT_EQ(bridge->sharingProbeWindow(), &first);
    newer->setParentItem(nullptr);
    EXPECT_EQ(bridge->sharingProbeWindow(), nullptr);
    newer->setParentItem(second.contentItem());
    EXPECT_EQ(bridge->sharingProbeWindow(), &second);
    newer.reset();
    EXPECT_EQ(bridge->sharingProbeWindow(), nullptr);
}

// No probe takes part here: the bridge itself has to notice that the window is destroyed, or it
// would hand out a dangling pointer.
TEST_F(PairingViewsTest, TheReferenceGoesWithItsWindow) {
    makeSetup();
    makeBridge();
    auto window = std::make_unique<QQuickWindow>();
    bridge->setSharingProbeWindow(window.get());
    int notified = 0;
    // Connected after the window was set, so the single notification counted comes from the
    // window's destruction.
    QObject::connect(bridge.get(), &ConnectionSetupBridge::sharingProbeWindowChanged, [&] { ++notified; });
    window.reset();
    EXPECT_EQ(bridge->sharingProbeWindow(), nullptr);
    EXPECT_EQ(notified, 1);
}

TEST_F(PairingViewsTest, APreparedCodeIsShownOnceThePreparationReturns) {
    scriptTools();
    writePairing();
    makeScripted();
    makeBridge();
    showView();
    // The call returns with the preparation still under way; the pairing window opens only after
    // the preparation has returned with a code.
    rules->presentPairing(false);
    EXPECT_TRUE(rules->preparingPairing());
    EXPECT_TRUE(windows.empty());
    zd::testing::requireUntil([&] { return !rules->preparingPairing(); }, modelTurn);
    ASSERT_TRUE(setup->qrImage->has_value()) << *setup->notice;
    // This has to stop the test on a mismatch, since the lines below index the list.
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->shown, 1);

    // Leaving the view ends the code and closes the window.
    rules.reset();
    EXPECT_FALSE(setup->invitation->has_value());
    EXPECT_EQ(windows[0]->closed, 1);
}

TEST_F(PairingViewsTest, AFailedPreparationOpensNothingAndIsTheViewsOwnFailureUntilTriedAgain) {
    // The scripted answer for the probe tool makes this first preparation fail; the working
    // scripts are put in place only before the second try.
    runner.answer(probeTool, {{"", 1}});
    makeScripted();
    makeBridge();
    showView();
    EXPECT_TRUE(rules->pairingFailure().isEmpty());
    rules->presentPairing(false);
    zd::testing::requireUntil([&] { return !rules->preparingPairing(); }, modelTurn);
    EXPECT_TRUE(windows.empty());
    EXPECT_FALSE(setup->notice->empty());
    EXPECT_EQ(rules->pairingFailure(), QString::fromStdString(*setup->notice));
    // Tried again: the old failure goes at once; a code made this time leaves none.
    scriptTools();
    writePairing();
    rules->presentPairing(false);
    // Checked before the model gets another turn, so the old failure must be cleared inside
    // presentPairing and not when the new attempt finishes.
    EXPECT_TRUE(rules->pairingFailure().isEmpty());
    zd::testing::requireUntil([&] { return !rules->preparingPairing(); }, modelTurn);
    ASSERT_TRUE(setup->qrImage->has_value()) << *setup->notice;
    EXPECT_TRUE(rules->pairingFailure().isEmpty());
}

// Covers the case where the view goes while its preparation is only queued. The preparation still
// runs to its end and makes a code, so the code has to be ended afterwards without the view, and
// no window may open for it.
TEST_F(PairingViewsTest, ACodeFinishedAfterTheViewWentIsEnded) {
    scriptTools();
    writePairing();
    makeScripted();
    makeBridge();
    showView();
    bool codeMade = false, prepared = false;
    // Both flags latch: the code is cleared again and busy falls again, so looking at the final
    // values would not show that either had ever been set.
    auto made = setup->qrImage.observe([&](const std::optional<QRImage>& code) { codeMade = codeMade || code; });
    auto ran = setup->busy.observe([&](bool busy) { prepared = prepared || busy; });
    // Gone before the preparation took its first step: nothing of the code existed to end then.
    rules->presentPairing(false);
    rules.reset();
    // Proves the order this test depends on: the view is gone and the preparation has not yet
    // raised busy.
    ASSERT_FALSE(prepared);
    rt.runReady();
    // Waiting for busy to be false would succeed at once, before the preparation starts, so having
    // seen it true is part of the condition.
    zd::testing::requireUntil([&] { return prepared && !*setup->busy; }, modelTurn);
    // Lets whatever was queued behind the end of the preparation run before the invitation is
    // checked.
    rt.runReady();
    EXPECT_TRUE(codeMade) << "the preparation went on after the view went: " << *setup->notice;
    EXPECT_FALSE(setup->invitation->has_value());
    EXPECT_TRUE(windows.empty()) << "no window for a view that is gone";
}

}  // namespace
}  // namespace zd::controller::testing
