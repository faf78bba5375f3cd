/*
 * Tests three sets of rules for the home screen: the steps of the first-use guide, the action
 * offered for the chosen Mac, and the hint that a Mac may have removed this iPad. The expected
 * results depend on nothing but the facts passed in, so the cases are tables or enumerations and
 * need no set-up between them. In the action table the facts overlap on purpose, because which
 * fact wins is what it checks.
 */
#include <gtest/gtest.h>

#include "Shared/Companion/HomeConnection.hpp"
#include "Shared/Companion/MacRemovalHint.hpp"

namespace zd::shared {
namespace {

using G = FirstUseGuideStep;
using A = HomeConnectionAction;

TEST(FirstUseGuide, StepsAndStart) {
    // The raw value doubles as the index into the array, 0 to 4, so moving a step changes its
    // number. The neighbours -1 and 5 give no step instead of being clamped.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(firstUseGuideStep(i), allFirstUseGuideSteps[static_cast<std::size_t>(i)]);
        EXPECT_EQ(rawValue(allFirstUseGuideSteps[static_cast<std::size_t>(i)]), i);
    }
    EXPECT_EQ(allFirstUseGuideSteps, (std::array{G::install, G::prepareMac, G::pair, G::connect, G::explore}));
    EXPECT_FALSE(firstUseGuideStep(-1));
    EXPECT_FALSE(firstUseGuideStep(5));

    // Starting takes the exact text "new", a false second argument and a true third one. Each line
    // below changes one of them and the guide stays closed; "New" fails on its capital letter.
    EXPECT_TRUE(FirstUseGuide::shouldStart("new", false, true));
    EXPECT_FALSE(FirstUseGuide::shouldStart("new", false, false));
    EXPECT_FALSE(FirstUseGuide::shouldStart("new", true, true));
    EXPECT_FALSE(FirstUseGuide::shouldStart("New", false, true));
    EXPECT_FALSE(FirstUseGuide::shouldStart("returning", false, true));
}

TEST(FirstUseGuide, Reconciled) {
    // (step, paired, connected) -> step
    const std::vector<std::tuple<G, bool, bool, G>> cases{
        {G::install, false, true, G::install},    {G::prepareMac, false, false, G::prepareMac},
        {G::pair, false, true, G::pair},          {G::connect, false, false, G::pair},
        {G::explore, false, true, G::pair},       {G::pair, true, false, G::connect},
        {G::pair, true, true, G::explore},        {G::connect, true, true, G::explore},
        {G::connect, true, false, G::connect},    {G::install, true, true, G::install},
        {G::prepareMac, true, true, G::prepareMac}, {G::explore, true, false, G::explore},
        {G::explore, true, true, G::explore},
    };
    for (const auto& [step, paired, connected, expected] : cases)
        EXPECT_EQ(FirstUseGuide::reconciled(step, paired, connected), expected)
            << rawValue(step) << paired << connected;
}

TEST(HomeConnectionAction, Resolve) {
    const std::optional<std::string> a = "mac-a", b = "mac-b", none;
    struct Case {
        const char* what;
        HomeConnectionFacts facts;
        A expected;
    };
    // The rows run from the strongest rule to the weakest, often with weaker facts switched on as
    // well: nothing chosen, busy, frame of the chosen Mac, its Sidecar, retry, switch, connect. An
    // owner counts only if it differs from the chosen Mac: b gives switchMac, a gives connect.
    // Another current Mac counts only while it has a frame or Sidecar; idle, it also gives
    // connect.
    const std::vector<Case> cases{
        {"nothing chosen, busy", {none, a, true, true, b, true, true}, A::choose},
        {"busy with the connected Mac", {a, a, true, true, none, false, false}, A::connecting},
        {"frame of the chosen Mac", {a, a, true, false, none, true, true}, A::connected},
        {"Sidecar to the chosen Mac", {a, a, false, false, none, true, true}, A::returnToMac},
        {"retry over a switch", {a, b, false, false, none, true, true}, A::retry},
        {"another Mac on Sidecar", {a, b, false, false, none, false, true}, A::switchMac},
        {"another Mac's frame", {a, b, true, false, none, false, false}, A::switchMac},
        {"another owner", {a, none, false, false, b, false, false}, A::switchMac},
        {"owner is the chosen Mac", {a, none, false, false, a, false, false}, A::connect},
        {"no owner", {a, none, false, false, none, false, false}, A::connect},
        {"another current Mac, idle", {a, b, false, false, none, false, false}, A::connect},
        {"identifiers compare whole", {a, std::string("mac-a "), true, false, none, false, false}, A::switchMac},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveHomeConnectionAction(c.facts), c.expected) << c.what;
}

TEST(HomeConnectionAction, TitlesAndEnabled) {
    // An empty name is put in as it is, without a substitute, so the spaces around it remain and
    // returnToMac shows two in a row. The disabled actions are those with no Mac chosen, an
    // attempt under way or the connection already made.
    const std::vector<std::tuple<A, const char*, const char*, bool>> cases{
        {A::choose, "先选择 Mac", "先选择 Mac", false},
        {A::connect, "连接到 工作室", "连接到 ", true},
        {A::retry, "重试连接 工作室", "重试连接 ", true},
        {A::switchMac, "切换到 工作室", "切换到 ", true},
        {A::connecting, "正在连接 工作室\u2026", "正在连接 \u2026", false},
        {A::connected, "已连接 工作室", "已连接 ", false},
        {A::returnToMac, "返回 工作室 画面", "返回  画面", true},
    };
    for (const auto& [action, named, unnamed, on] : cases) {
        EXPECT_EQ(title(action, "工作室"), named);
        EXPECT_EQ(title(action, ""), unnamed);
        EXPECT_EQ(enabled(action), on);
    }
}

TEST(MacRemovalHint, ShownAndCleared) {
    for (int bits = 0; bits < 8; ++bits) {
        // The hint needs the first two flags together, which is bits 3 and 7. The third flag is
        // varied to show that it has no say in the hint or its message.
        const MacRemovalHint hint{bool(bits & 1), bool(bits & 2), bool(bits & 4)};
        const bool shown = (bits & 3) == 3;
        EXPECT_EQ(hint.showsHint(), shown);
        EXPECT_EQ(hint.message(), shown ? std::optional<std::string>(
                                              "这台 Mac 可能已移除此 iPad。可以重新扫码，或者移除这台 Mac。")
                                        : std::nullopt);
    }
    EXPECT_EQ(MacRemovalHint::text, "这台 Mac 可能已移除此 iPad。可以重新扫码，或者移除这台 Mac。");

    using E = MacRemovalHintEvent;
    // The events are judged against a hint for mac-a. A user's action clears it whichever Mac it
    // names, while an internal retry does not, even for mac-a. Success and removal must name the
    // same id, and MAC-A is a different one.
    const std::vector<std::pair<E, bool>> cases{
        {E::userInitiated("mac-a"), true}, {E::userInitiated("mac-b"), true}, {E::internalRetry("mac-a"), false},
        {E::success("mac-a"), true},       {E::success("mac-b"), false},      {E::removed("mac-a"), true},
        {E::removed("mac-b"), false},      {E::removed("MAC-A"), false},
    };
    for (const auto& [event, clears] : cases) EXPECT_EQ(MacRemovalHint::shouldClear("mac-a", event), clears);
    // The kind of event takes part in equality, so the same Mac id is not enough.
    EXPECT_NE(E::success("mac-a"), E::removed("mac-a"));
}

}  // namespace
}  // namespace zd::shared
