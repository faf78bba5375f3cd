/*
 * Tests the guidance shown around a switch to iPad mode: whether to ask beforehand, what to say
 * afterwards, and how the user's choice to stop being asked is stored. Suppression affects the
 * question but not the later notice, and demo mode silences both. The choice is kept as a boolean
 * user default, which is removed again when the guidance is re-enabled.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Model/IPadModeGuidance.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::core {
namespace {

TEST(IPadModeGuidance, ConfirmOnlyWhenLeavingSidecarUnsuppressedOutsideDemo) {
    struct Row {
        bool leavingSidecar, suppressed, demo;
        bool confirm, notice;
    };
    // All eight combinations of the three inputs are listed. The notice needs leavingSidecar
    // without demo, and the confirmation also needs suppressed to be false.
    const Row table[]{
        {true, false, false, true, true},   {true, true, false, false, true},  // turned off, yet told afterwards
        {true, false, true, false, false},  {true, true, true, false, false},   {false, false, false, false, false},
        {false, true, false, false, false}, {false, false, true, false, false}, {false, true, true, false, false},
    };
    for (const auto& r : table) {
        const IPadModeGuidance g{r.leavingSidecar, r.suppressed, r.demo};
        EXPECT_EQ(g.shouldConfirm(), r.confirm) << r.leavingSidecar << r.suppressed << r.demo;
        EXPECT_EQ(g.successNotice(),
                  r.notice ? std::optional<std::string>(
                                 "已切换到 iPad 模式。iPad 锁屏是正常现象：解锁后，把指针推出屏幕边缘移向 iPad 一侧。")
                           : std::nullopt);
    }
    EXPECT_EQ((IPadModeGuidance{true, false, false}), (IPadModeGuidance{true, false, false}));
    EXPECT_NE((IPadModeGuidance{true, false, false}), (IPadModeGuidance{true, false, true}));
}

TEST(IPadModeGuidance, ConfirmationBodyIsThreeStepsAndANote) {
    // The empty fourth element is the blank line that separates the steps from the note.
    EXPECT_EQ(text::splitLines(IPadModeGuidance::confirmBody),
              (std::vector<std::string>{"1. 结束随航后，iPad 会自动锁屏，这是 iPadOS 的安全机制，属于正常现象。",
                                        "2. 在 iPad 上解锁。",
                                        "3. 把 Mac 的指针推出屏幕边缘，移向 iPad 所在的一侧，指针就会出现在 iPad 上。",
                                        "", "iPad 所在的一侧可在“系统设置 > 显示器”的排列中查看。"}));
    EXPECT_FALSE(IPadModeGuidance::confirmBody.ends_with("\n"));
}

TEST(IPadModeGuidance, SuppressionLivesInTheUserDefault) {
    const auto tmp = files::TemporaryDirectory::create("zendrift-test-");
    // A new directory means no stored value exists yet, which the first check relies on.
    UserDefaults defaults(tmp.path() / "user-defaults.json");
    EXPECT_FALSE(IPadModeGuidance::isSuppressed(defaults));  // missing reads false
    IPadModeGuidance::suppress(defaults);
    // Reads the key by its literal name, so renaming it in the code, which would lose choices
    // already stored, fails here.
    EXPECT_EQ(defaults.boolean("ipadModeGuidanceSuppressed"), true);
    EXPECT_TRUE(IPadModeGuidance::isSuppressed(defaults));
    IPadModeGuidance::showAgain(defaults);
    // The key is removed, not set to false, so the defaults return to their initial state.
    EXPECT_EQ(defaults.boolean("ipadModeGuidanceSuppressed"), std::nullopt);
    // Text that reads "true" is not converted, so a value of the wrong type leaves the
    // confirmation switched on.
    defaults.set("ipadModeGuidanceSuppressed", "true");  // not a boolean
    EXPECT_FALSE(IPadModeGuidance::isSuppressed(defaults));
}

}  // namespace
}  // namespace zd::core
