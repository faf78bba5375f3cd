/*
 * Checks the reminder for a found update: which builds become pending, which stay skipped, and
 * what is left in the user defaults. Each table case writes the stored value, constructs a
 * MenuUpdateReminder for an installed build, runs its calls, then compares the title and the
 * stored value. Construction already tidies the stored state, so the value must be in the file
 * first. Builds are compared as decimal numbers held in strings, after trimming and without
 * leading zeros.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "ZendriftController/App/MenuUpdateReminder.hpp"

namespace zd::controller::testing {
namespace {

using State = std::map<std::string, std::string>;

class ReminderTest : public ::testing::Test {
protected:
    // The user-defaults file holds exactly this under the reminder's key (absent: nothing).
    void storeRaw(const std::optional<Json>& value) {
        // The whole file is written anew, so nothing of an earlier case remains; an absent value
        // leaves an empty object.
        Json file = Json::object();
        if (value) file[std::string(MenuUpdateReminder::defaultsKey)] = *value;
        files::writeFileAtomic(defaultsFile, json::dumpCompact(file));
    }
    // The stored value, or absent when the key is gone.
    std::optional<Json> storedRaw() const {
        const auto text = files::readFileIfExists(defaultsFile, 1 << 20);
        if (!text) return std::nullopt;
        const auto file = json::parse(*text);
        const auto it = file.find(std::string(MenuUpdateReminder::defaultsKey));
        // A missing key and a missing file both read as absent, so a case that expects removal
        // accepts either.
        if (it == file.end()) return std::nullopt;
        return *it;
    }

    // The path is made from the folder and the defaults from the path, so these three must stay in
    // this order. The defaults object lives on while storeRaw() changes the file beneath it, so a
    // reminder made later must still see the new content.
    zd::testing::PrivateFolder folder{"zd-reminder"};
    std::filesystem::path defaultsFile = folder.path() / "user-defaults.json";
    UserDefaults defaults{defaultsFile};
};

struct ReminderCase {
    const char* name;
    std::optional<Json> stored;
    const char* installed;
    std::function<void(MenuUpdateReminder&)> act;
    std::optional<std::string> title;
    std::optional<Json> after;  // the stored value at the end; absent: removed
};

Json state(const State& s) { return Json(s); }

TEST_F(ReminderTest, FollowsTheTableOfStatesAndActions) {
    const auto none = [](MenuUpdateReminder&) {};
    // A found build becomes pending when it is newer than both the installed and the skipped one.
    // With 41 installed, 44 skipped and 45 pending, finding 43 fails against 44, and the pending
    // 45 is withdrawn as well. A skip leaves a newer pending build alone: skipping 42 keeps 43.
    const ReminderCase cases[] = {
        {"found newer", std::nullopt, "41", [](auto& r) { r.found("1.4.0", "42"); }, "1.4.0 (42)",
         state({{"pendingBuild", "42"}, {"pendingVersion", "1.4.0"}})},
        {"installed caught up at start", state({{"pendingBuild", "42"}, {"pendingVersion", "1.4.0"}}), "42", none,
         std::nullopt, std::nullopt},
        {"more digits are newer, zeros dropped", std::nullopt, "99", [](auto& r) { r.found(" 1.5 \n", " 0100 "); },
         "1.5 (100)", state({{"pendingBuild", "100"}, {"pendingVersion", "1.5"}})},
        {"0099 is 99: not newer than 99", std::nullopt, "99", [](auto& r) { r.found("1.5", "0099"); }, std::nullopt,
         std::nullopt},
        {"same build keeps its first version", std::nullopt, "41",
         [](auto& r) {
             r.found("1.4.0", "42");
             // The build is the same, so the version stored first stays in the title although this
             // call names 1.4.1.
             r.found("1.4.1", "42");
         },
         "1.4.0 (42)", state({{"pendingBuild", "42"}, {"pendingVersion", "1.4.0"}})},
        {"skip the pending build", std::nullopt, "41",
         [](auto& r) {
             r.found("1.4.0", "42");
             r.skipped("42");
             // The build found again equals the skipped one, so it does not return as pending.
             r.found("1.4.0", "42");
         },
         std::nullopt, state({{"skippedBuild", "42"}})},
        {"a newer build after a skip reminds again", state({{"skippedBuild", "42"}}), "41",
         [](auto& r) { r.found("1.4.1", "43"); }, "1.4.1 (43)",
         state({{"pendingBuild", "43"}, {"pendingVersion", "1.4.1"}, {"skippedBuild", "42"}})},
        {"skipping an older build keeps the newer pending one", state({{"pendingBuild", "43"}, {"pendingVersion", "1.4.1"}}),
         "41", [](auto& r) { r.skipped("42"); }, "1.4.1 (43)",
         state({{"pendingBuild", "43"}, {"pendingVersion", "1.4.1"}, {"skippedBuild", "42"}})},
        {"skipped build installed: forgotten at start", state({{"skippedBuild", "42"}}), "42", none, std::nullopt,
         std::nullopt},
        {"skipped build passed: forgotten at start", state({{"skippedBuild", "42"}}), "50", none, std::nullopt,
         std::nullopt},
        {"unusable build or version changes nothing", std::nullopt, "41",
         [](auto& r) {
             // Four unusable inputs in turn: a build with a dot, a version that is blank after
             // trimming, an empty build, and a skip that is no number. None may store anything, so
             // the key stays absent.
             r.found("1.4.0", "1.2");
             r.found("  ", "42");
             r.found("1.4.0", "");
             r.skipped("x");
         },
         std::nullopt, std::nullopt},
        {"no update clears the reminder at once", std::nullopt, "41",
         [](auto& r) {
             r.found("1.4.0", "42");
             r.clearPending();
         },
         std::nullopt, std::nullopt},
        {"a found build that is not eligible withdraws the pending one",
         state({{"pendingBuild", "45"}, {"pendingVersion", "2.0"}, {"skippedBuild", "44"}}), "41",
         [](auto& r) { r.found("1.9", "43"); }, std::nullopt, state({{"skippedBuild", "44"}})},
        {"a number among the values reads as empty and stays until a store",
         Json{{"pendingBuild", 42}, {"pendingVersion", "1.4.0"}}, "41", none, std::nullopt,
         Json{{"pendingBuild", 42}, {"pendingVersion", "1.4.0"}}},
        {"not a dictionary reads as empty and is replaced at the next store", Json("1.4.0 (42)"), "41",
         [](auto& r) { r.found("1.4.0", "42"); }, "1.4.0 (42)", state({{"pendingBuild", "42"}, {"pendingVersion", "1.4.0"}})},
        {"an installed build that is no number counts as 0", std::nullopt, "1.0b",
         [](auto& r) { r.found("0.1", "1"); }, "0.1 (1)", state({{"pendingBuild", "1"}, {"pendingVersion", "0.1"}})},
        {"a pending build without version is no title and goes at start", state({{"pendingBuild", "42"}}), "41", none,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        storeRaw(c.stored);
        // The constructor drops what the installed build has reached: with 42 installed, a pending
        // or skipped 42 goes, even when the case makes no call.
        MenuUpdateReminder reminder(defaults, c.installed);
        c.act(reminder);
        EXPECT_EQ(reminder.titleVersion(), c.title) << c.name;
        EXPECT_EQ(storedRaw(), c.after) << c.name;
    }
}

TEST_F(ReminderTest, EligibilityIsTestedAtEveryReading) {
    storeRaw(std::nullopt);
    MenuUpdateReminder reminder(defaults, "41");
    reminder.found("1.4.0", "42");
    ASSERT_EQ(reminder.titleVersion(), "1.4.0 (42)");
    // Another process skipped it meanwhile; this reminder learns of it when it skips too.
    reminder.skipped("42");
    EXPECT_EQ(reminder.titleVersion(), std::nullopt);
    // A restart with build 42 installed: nothing pending, nothing skipped, no default.
    MenuUpdateReminder restarted(defaults, "42");
    EXPECT_EQ(restarted.titleVersion(), std::nullopt);
    // The skip of 42 was still stored, so this holds only if the new object removed it together
    // with the key.
    EXPECT_EQ(storedRaw(), std::nullopt);
}

TEST(ReminderBuilds, NormaliseAndCompareAsDecimals) {
    EXPECT_EQ(MenuUpdateReminder::normalizedBuild(" 0042 \n"), "42");
    // One zero is kept, so a build of zeros stays a number and does not become an empty string.
    EXPECT_EQ(MenuUpdateReminder::normalizedBuild("000"), "0");
    EXPECT_EQ(MenuUpdateReminder::normalizedBuild("1.2"), std::nullopt);
    EXPECT_EQ(MenuUpdateReminder::normalizedBuild("４２"), std::nullopt);  // digits, but not ASCII
    EXPECT_EQ(MenuUpdateReminder::normalizedBuild("\u3000" "7"), "7");  // ideographic space trimmed
    // As plain text "100" sorts before "99". Without leading zeros the longer number is the larger
    // one.
    EXPECT_TRUE(MenuUpdateReminder::isNewer("100", "99"));
    EXPECT_FALSE(MenuUpdateReminder::isNewer("99", "100"));
    EXPECT_TRUE(MenuUpdateReminder::isNewer("43", "42"));
    EXPECT_FALSE(MenuUpdateReminder::isNewer("42", "42"));
}

}  // namespace
}  // namespace zd::controller::testing
