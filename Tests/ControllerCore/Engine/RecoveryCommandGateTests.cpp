/*
 * Checks a gate that decides which restore, stop and release commands may run, then a shortcut
 * table and a latch for held keys. The three commands draw on one revision counter: an accepted
 * begin adds one, while refused begins and the end calls leave it alone. A restore's ticket is the
 * revision it produced, so a later stop or release makes it stale by moving the counter on. The
 * shortcut and latch tests share no state with the gate.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ControllerCore/Engine/RecoveryCommandGate.hpp"

namespace zd::core {
namespace {

TEST(RecoveryCommandGate, OneRestoreAtATimeAndOnlyItsTicketEndsIt) {
    RecoveryCommandGate gate;
    EXPECT_EQ(gate.revision(), 0u);
    EXPECT_TRUE(gate.permitsConnection());
    const auto ticket = gate.beginRestore();
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_EQ(ticket, 1u);
    EXPECT_TRUE(gate.isCurrent(*ticket));
    EXPECT_FALSE(gate.isCurrent(0));
    EXPECT_EQ(gate.beginRestore(), std::nullopt);
    EXPECT_EQ(gate.revision(), 1u);

    gate.endRestore(*ticket + 7);  // stale: the running restore stays
    EXPECT_EQ(gate.beginRestore(), std::nullopt);
    gate.endRestore(*ticket);
    EXPECT_EQ(gate.beginRestore(), 2u);
    EXPECT_FALSE(gate.isCurrent(*ticket));
}

TEST(RecoveryCommandGate, StopsMakeEveryEarlierTicketStaleAndOverlap) {
    RecoveryCommandGate gate;
    const auto ticket = *gate.beginRestore();
    gate.beginStop();
    EXPECT_FALSE(gate.isCurrent(ticket));
    EXPECT_FALSE(gate.isCurrent(gate.revision()));  // nothing is current during a stop
    EXPECT_TRUE(gate.isStopping());
    EXPECT_FALSE(gate.permitsConnection());
    gate.endRestore(ticket);
    EXPECT_EQ(gate.beginRestore(), std::nullopt);

    gate.beginStop();
    // Two stops are open here, so the first end leaves one and the gate stays closed.
    gate.endStop();
    EXPECT_TRUE(gate.isStopping());
    gate.endStop();
    EXPECT_FALSE(gate.isStopping());
    gate.endStop();
    gate.endStop();
    // Extra ends do not bank stops: one new stop closes the gate again, one end opens it.
    gate.beginStop();
    EXPECT_TRUE(gate.isStopping());
    gate.endStop();
    EXPECT_TRUE(gate.permitsConnection());
    // The ticket from before the stops stays stale.
    EXPECT_FALSE(gate.isCurrent(ticket));
    // One restore and three stops give 4; the refused restore and the ends added nothing.
    EXPECT_EQ(gate.revision(), 4u);
}

TEST(RecoveryCommandGate, AReleaseRunsAloneAndClosesTheGate) {
    RecoveryCommandGate gate;
    const auto ticket = *gate.beginRestore();
    EXPECT_TRUE(gate.beginRelease());
    EXPECT_FALSE(gate.beginRelease());
    EXPECT_EQ(gate.revision(), 2u);
    EXPECT_TRUE(gate.isReleasing());
    EXPECT_FALSE(gate.permitsConnection());
    EXPECT_FALSE(gate.isCurrent(gate.revision()));
    gate.endRestore(ticket);
    EXPECT_EQ(gate.beginRestore(), std::nullopt);
    gate.endRelease();
    EXPECT_TRUE(gate.permitsConnection());
    // Revision 2 came from the release, yet it counts as current once the release is over: the
    // check goes by number and not by which command made it.
    EXPECT_TRUE(gate.isCurrent(gate.revision()));
    EXPECT_EQ(gate.beginRestore(), 3u);
}

TEST(RecoveryCommandGate, TheRevisionWrapsToZero) {
    // The revision after the largest 64-bit value is 0, so 0 is a valid ticket and cannot stand
    // for "none"; a refusal is nullopt instead.
    auto gate = RecoveryCommandGate::startingAt(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(gate.beginRestore(), 0u);
    EXPECT_TRUE(gate.isCurrent(0));
}

TEST(ControllerShortcut, RawValuesTitlesAndHints) {
    struct Case {
        ControllerShortcut shortcut;
        std::uint32_t raw;
        const char* title;
        const char* hint;
    };
    const Case cases[] = {
        {ControllerShortcut::restore, 1, "恢复 Mac 画面", "⌃⌥⌘R"},
        {ControllerShortcut::stop, 2, "停止恢复", "⌃⌥⌘S"},
        {ControllerShortcut::release, 3, "释放 iPad", "⌃⌥⌘I"},
        {ControllerShortcut::ipadMode, 4, "进入 iPad 模式", "⌃⌥⌘P"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Ties the row order to allControllerShortcuts, so reordering that array fails here even
        // if the raw values are kept.
        EXPECT_EQ(allControllerShortcuts[i], c.shortcut);
        EXPECT_EQ(rawValue(c.shortcut), c.raw);
        EXPECT_EQ(controllerShortcutFromRaw(c.raw), c.shortcut);
        EXPECT_EQ(title(c.shortcut), c.title);
        EXPECT_EQ(keyHint(c.shortcut), c.hint);
    }
    // 0 and 5 sit just outside the valid range of 1 to 4.
    for (std::uint32_t raw : {0u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(controllerShortcutFromRaw(raw), std::nullopt) << raw;
}

TEST(ShortcutPressLatch, AHeldKeyPerformsOnceAndKeysLatchApart) {
    ShortcutPressLatch latch;
    EXPECT_TRUE(latch.press(ControllerShortcut::stop));
    EXPECT_FALSE(latch.press(ControllerShortcut::stop));
    EXPECT_TRUE(latch.press(ControllerShortcut::restore));
    latch.release(ControllerShortcut::stop);
    EXPECT_TRUE(latch.press(ControllerShortcut::stop));
    latch.release(ControllerShortcut::ipadMode);  // never held: nothing changes
    EXPECT_FALSE(latch.press(ControllerShortcut::restore));
}

}  // namespace
}  // namespace zd::core
