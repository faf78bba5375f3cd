/*
 * Checks the display hot keys at three levels: the handler called directly with made-up events,
 * the table that turns X key events into hot key events, and whole strokes injected into a virtual
 * X display. In the display suite a stroke goes through a key grab and the installed handler to
 * the callback that appends to fired, while the waiting helpers work on the asio context. Counts
 * are therefore compared after settle() or waitUntil(). Registering empties the latch that limits
 * a held key to one action, and two tests depend on that.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "Tests/Fixtures/VirtualXDisplay.hpp"
#include "ZendriftController/App/DisplayRecoveryHotKey.hpp"
#include "ZendriftController/Model/AppModel/DisplayHotKeyStatus.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

using core::ControllerShortcut;
using platform::HotKeyEvent;
using platform::HotKeyID;

// The handler itself, without a display.
TEST(DisplayRecoveryHotKeyHandler, LetsOnePressThroughPerStrokeAndLeavesForeignEventsAlone) {
    std::vector<ControllerShortcut> fired;
    // The installer hands back a failure status and no hot key object, so nothing here needs X.
    // Events go straight to the static handle(), with the hot key object as its context.
    DisplayRecoveryHotKey hotKey([](platform::GlobalHotKeys::Handler) {
        return std::pair<std::int32_t, std::unique_ptr<platform::GlobalHotKeys>>{platform::hotkey::registrationFailed,
                                                                                 nullptr};
    }, [&](ControllerShortcut s) { fired.push_back(s); });
    const auto sig = DisplayRecoveryHotKey::signature;
    const auto press = [](std::uint32_t s, std::uint32_t id) { return HotKeyEvent{platform::hotkey::kindPressed, {s, id}}; };
    const auto release = [](std::uint32_t id) { return HotKeyEvent{platform::hotkey::kindReleased, {DisplayRecoveryHotKey::signature, id}}; };

    struct Case {
        const char* name;
        HotKeyEvent event;
        std::int32_t answer;
    };
    // An event is foreign when its signature differs or its id is not one of the four in use; 0
    // and 5 sit just past both ends.
    const Case foreign[] = {
        {"other signature", press(platform::hotkey::fourCharCode("ABCD"), 1), platform::hotkey::eventNotHandled},
        {"id 0", press(sig, 0), platform::hotkey::eventNotHandled},
        {"id 5", press(sig, 5), platform::hotkey::eventNotHandled},
    };
    for (const auto& c : foreign) EXPECT_EQ(DisplayRecoveryHotKey::handle(&c.event, &hotKey), c.answer) << c.name;
    EXPECT_EQ(DisplayRecoveryHotKey::handle(nullptr, &hotKey), platform::hotkey::eventNotHandled);
    // The event itself is valid, so the null context alone must lead to eventNotHandled.
    const auto r = press(sig, 1);
    EXPECT_EQ(DisplayRecoveryHotKey::handle(&r, nullptr), platform::hotkey::eventNotHandled);
    EXPECT_TRUE(fired.empty());

    // Repeats while held, a second key held together, a release of a key not held.
    const HotKeyEvent sequence[] = {press(sig, 1), press(sig, 1), press(sig, 2), press(sig, 1), release(3),
                                    release(1),    press(sig, 1), press(sig, 2)};
    // Repeats and releases get noError too, as they belong to our keys even when they cause no
    // action. Traced: press 1 fires restore, its repeat does not, press 2 fires stop, press 1 is
    // still latched, release 3 changes nothing, release 1 opens its latch, press 1 fires again,
    // and the last press 2 is still held.
    for (const auto& e : sequence) EXPECT_EQ(DisplayRecoveryHotKey::handle(&e, &hotKey), platform::hotkey::noError);
    EXPECT_EQ(fired, (std::vector{ControllerShortcut::restore, ControllerShortcut::stop, ControllerShortcut::restore}));

    // A failed installation: every shortcut reports its status, no key is kept.
    const auto statuses = hotKey.registerKeys();
    ASSERT_EQ(statuses.size(), 4u);
    for (const auto& [shortcut, status] : statuses) EXPECT_EQ(status, platform::hotkey::registrationFailed);
    EXPECT_EQ(hotKey.keyCount(), 0u);
    EXPECT_FALSE(hotKey.handlerInstalled());
    // The registration started with an empty latch: a held key fires again.
    const auto again = press(sig, 2);
    DisplayRecoveryHotKey::handle(&again, &hotKey);
    // The last action before this was restore, so stop at the back proves that the new press was
    // added.
    EXPECT_EQ(fired.back(), ControllerShortcut::stop);
}

TEST(HotKeyGrabTable, MapsOnlyOurKeyWithOurModifiersWhateverTheLocks) {
    platform::HotKeyGrabTable table;
    // Control is 4, Mod1 is 8 and Mod4 is 64, so ours is 76. With LockMask (2) the state is 78 and
    // still matches, while with ShiftMask (1) it is 77 and does not.
    const unsigned ours = ControlMask | Mod1Mask | Mod4Mask;
    table.add({27, ours, {DisplayRecoveryHotKey::signature, 1}});
    table.add({39, ours, {DisplayRecoveryHotKey::signature, 2}});
    struct Case {
        int type;
        unsigned keycode, state;
        std::size_t events;
    };
    const Case cases[] = {
        {KeyPress, 27, ours, 1},
        {KeyPress, 27, ours | LockMask, 1},
        {KeyPress, 27, ours | Mod2Mask | LockMask, 1},
        {KeyPress, 27, ours | ShiftMask, 0},
        {KeyPress, 27, ControlMask | Mod1Mask, 0},
        {KeyPress, 28, ours, 0},
        {KeyPress, 27, ours | Button1Mask, 1},  // a held button is no modifier
        {KeyRelease, 27, 0, 1},                 // the modifiers may be up before the key
        {KeyRelease, 40, ours, 0},
        {ButtonPress, 27, ours, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.eventsFor(c.type, c.keycode, c.state).size(), c.events) << c.type << " " << c.keycode << " " << c.state;
    // Both grabs share signature and modifiers, so the id shows that the keycode picked the right
    // entry.
    EXPECT_EQ(table.eventsFor(KeyPress, 39, ours).front().id.id, 2u);
}

// X can report a held key as pairs of release and press with equal times. Taken at face value,
// such a release would open the latch and let each repeat fire. One unit later, 1001 against 1000,
// already counts as a new stroke.
TEST(HotKeyGrabTable, ARepeatIsAReleaseAndAPressOfTheSameKeyAtTheSameTime) {
    using E = platform::HotKeyGrabTable::KeyEvent;
    struct Case {
        E event, next;
        bool repeat;
    } const cases[] = {
        {{KeyRelease, 27, 1000}, {KeyPress, 27, 1000}, true},
        {{KeyRelease, 27, 1000}, {KeyPress, 27, 1001}, false},  // released, then pressed again
        {{KeyRelease, 27, 1000}, {KeyPress, 39, 1000}, false},  // another key
        {{KeyPress, 27, 1000}, {KeyPress, 27, 1000}, false},
        {{KeyRelease, 27, 1000}, {KeyRelease, 27, 1000}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::HotKeyGrabTable::isRepeat(c.event, c.next), c.repeat) << c.event.type << " " << c.next.time;
}

// Under Xvfb, with XTest strokes.
class HotKeysOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << zd::testing::VirtualXDisplay::whyUnavailable;
    }

    std::unique_ptr<DisplayRecoveryHotKey> make() {
        // Both lambdas hold this, so the object must go before the fixture does; each test keeps
        // it in a local variable.
        return std::make_unique<DisplayRecoveryHotKey>(
            [this](platform::GlobalHotKeys::Handler handler) {
                return platform::GlobalHotKeys::install(io.get_executor(), io.get_executor(), std::move(handler), x.name());
            },
            [this](ControllerShortcut s) { fired.push_back(s); });
    }

    // Strokes P as a marker and waits for it, so that everything injected before has been handled.
    bool settle() {
        // The count is taken before the stroke, so a marker from an earlier settle() cannot
        // satisfy the wait. P has to be registered and not held, or its stroke adds no action and
        // the wait fails.
        const auto before = std::count(fired.begin(), fired.end(), ControllerShortcut::ipadMode);
        x.stroke(mods, XK_p);
        return zd::testing::waitUntil(io, [&] { return std::count(fired.begin(), fired.end(), ControllerShortcut::ipadMode) > before; });
    }
    std::size_t count(ControllerShortcut s) const { return std::count(fired.begin(), fired.end(), s); }

    static constexpr std::initializer_list<KeySym> mods{XK_Control_L, XK_Alt_L, XK_Super_L};
    zd::testing::VirtualXDisplay x;
    asio::io_context io;
    std::vector<ControllerShortcut> fired;
};

TEST_F(HotKeysOnX, OneActionPerStrokeWithRepeatsLocksAndTwoKeysHeld) {
    auto hotKey = make();
    const auto statuses = hotKey->registerKeys();
    for (const auto& [shortcut, status] : statuses) EXPECT_EQ(status, 0) << core::title(shortcut);
    EXPECT_EQ(hotKey->keyCount(), 4u);

    // Held with repeats (presses without releases), then stroked again.
    x.press(mods);
    x.key(XK_r, true);
    x.key(XK_r, true);
    x.key(XK_r, true);
    x.key(XK_r, false);
    x.release(mods);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::restore), 1u);
    x.stroke(mods, XK_r);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::restore), 2u);

    // CapsLock and NumLock on.
    x.stroke({}, XK_Caps_Lock);
    x.stroke({}, XK_Num_Lock);
    // A grab in X matches the exact modifier state, and a lock that is on adds its own bit, so the
    // shortcut has to work with both bits set.
    x.stroke(mods, XK_i);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::release), 1u);
    // The locks are toggles, so a second stroke of each turns them off for the steps that follow.
    x.stroke({}, XK_Caps_Lock);
    x.stroke({}, XK_Num_Lock);

    // R held, then S: each once.
    x.press(mods);
    x.key(XK_r, true);
    x.key(XK_s, true);
    x.key(XK_r, true);
    x.key(XK_s, true);
    x.key(XK_s, false);
    x.key(XK_r, false);
    x.release(mods);
    ASSERT_TRUE(settle());
    // Two earlier strokes and this one make 3. The repeat of R while S is down adds nothing,
    // because each key has its own latch.
    EXPECT_EQ(count(ControllerShortcut::restore), 3u);
    EXPECT_EQ(count(ControllerShortcut::stop), 1u);

    // Without all three modifiers nothing fires.
    x.stroke({XK_Control_L, XK_Alt_L}, XK_r);
    x.stroke({XK_Control_L, XK_Alt_L, XK_Super_L, XK_Shift_L}, XK_r);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::restore), 3u);
}

TEST_F(HotKeysOnX, AKeyHeldAcrossARegistrationFiresAgain) {
    auto hotKey = make();
    hotKey->registerKeys();
    x.press(mods);
    x.key(XK_r, true);
    ASSERT_TRUE(zd::testing::waitUntil(io, [&] { return count(ControllerShortcut::restore) == 1; }));
    // Registering while R is down starts with an empty latch that knows nothing of the held key.
    // Its next repeat counts as a new press, and the total goes from 1 to 2.
    hotKey->registerKeys();
    EXPECT_EQ(hotKey->keyCount(), 4u);
    x.key(XK_r, true);  // the key repeats
    ASSERT_TRUE(zd::testing::waitUntil(io, [&] { return count(ControllerShortcut::restore) == 2; }));
    x.key(XK_r, false);
    x.release(mods);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::restore), 2u);
}

TEST_F(HotKeysOnX, ACombinationHeldElsewhereFailsOnlyThatShortcut) {
    // Another client holds Ctrl+Alt+Super+S.
    Display* other = x.client();
    const auto s = XKeysymToKeycode(other, XK_s);
    XGrabKey(other, s, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    // XSync waits until the server has handled the grab, so it is in place before registerKeys()
    // asks for the same combination.
    XSync(other, False);

    auto hotKey = make();
    const auto statuses = hotKey->registerKeys();
    // X refuses a grab that another client holds, and the refusal must stay with S: the other
    // three keys are kept.
    EXPECT_EQ(statuses.at(ControllerShortcut::stop), platform::hotkey::alreadyRegistered);
    for (const auto shortcut : {ControllerShortcut::restore, ControllerShortcut::release, ControllerShortcut::ipadMode})
        EXPECT_EQ(statuses.at(shortcut), 0);
    EXPECT_EQ(hotKey->keyCount(), 3u);
    EXPECT_NE(DisplayHotKeyStatus::text(statuses).find("⌃⌥⌘S 停止恢复：注册失败（-9878），请使用按钮"), std::string::npos);
    x.stroke(mods, XK_r);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::restore), 1u);
    XUngrabKey(other, s, ControlMask | Mod1Mask | Mod4Mask, DefaultRootWindow(other));
    XSync(other, False);
}

TEST_F(HotKeysOnX, RegisteringTwiceKeepsOneHandlerAndUnregisteringFreesTheKeys) {
    auto hotKey = make();
    hotKey->registerKeys();
    hotKey->registerKeys();
    EXPECT_TRUE(hotKey->handlerInstalled());
    EXPECT_EQ(hotKey->keyCount(), 4u);
    // This asks the display whether each combination is free, so it does not rest on the object's
    // own count.
    for (const auto symbol : {XK_r, XK_s, XK_i, XK_p}) EXPECT_FALSE(x.grabbable(symbol, ControlMask | Mod1Mask | Mod4Mask));
    x.stroke(mods, XK_s);
    ASSERT_TRUE(settle());
    EXPECT_EQ(count(ControllerShortcut::stop), 1u) << "one handler, so one action";

    hotKey->unregister();
    EXPECT_FALSE(hotKey->handlerInstalled());
    EXPECT_EQ(hotKey->keyCount(), 0u);
    for (const auto symbol : {XK_r, XK_s, XK_i, XK_p}) EXPECT_TRUE(x.grabbable(symbol, ControlMask | Mod1Mask | Mod4Mask));

    // Dropping a registered object frees its keys too.
    hotKey->registerKeys();
    // No unregister() comes first, so destruction itself has to release the grabs.
    hotKey.reset();
    for (const auto symbol : {XK_r, XK_s, XK_i, XK_p}) EXPECT_TRUE(x.grabbable(symbol, ControlMask | Mod1Mask | Mod4Mask));
}

TEST(HotKeysWithoutDisplay, EveryShortcutReportsTheRegistrationFailure) {
    asio::io_context io;
    std::vector<ControllerShortcut> fired;
    DisplayRecoveryHotKey hotKey(
        [&](platform::GlobalHotKeys::Handler handler) {
            // The display name is meant to reach no server, so installation fails and each
            // shortcut gets registrationFailed. The text then has one line per shortcut, with no
            // line break at the end.
            return platform::GlobalHotKeys::install(io.get_executor(), io.get_executor(), std::move(handler),
                                                    std::string(":65000"));
        },
        [&](ControllerShortcut s) { fired.push_back(s); });
    const auto statuses = hotKey.registerKeys();
    ASSERT_EQ(statuses.size(), 4u);
    for (const auto& [shortcut, status] : statuses) EXPECT_EQ(status, platform::hotkey::registrationFailed);
    EXPECT_EQ(DisplayHotKeyStatus::text(statuses),
              "⌃⌥⌘R 恢复 Mac 画面：注册失败（-9868），请使用按钮\n⌃⌥⌘S 停止恢复：注册失败（-9868），请使用按钮\n"
              "⌃⌥⌘I 释放 iPad：注册失败（-9868），请使用按钮\n⌃⌥⌘P 进入 iPad 模式：注册失败（-9868），请使用按钮");
}

}  // namespace
}  // namespace zd::controller::testing
