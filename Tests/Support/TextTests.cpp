/*
 * Feeds literal UTF-8 strings to the text helpers and compares each result with a written value,
 * so a case pins one rule, such as where a cluster ends or which bytes are malformed. The three
 * strings at the top are shared by the cluster cases. The white space check alone takes its
 * expectation from ICU, over the whole code point range.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Support/Text.hpp"

namespace zd::text {
namespace {

// Five code points in 18 bytes, yet one cluster: the joiners allow no break between the people.
const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
const std::string flag = "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";                                                // regional indicators C N
const std::string eAcute = "e\xCC\x81";                                                                      // e + combining acute

TEST(Text, CountsAndTruncatesWholeGraphemeClusters) {
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("iPad"), 4u);
    EXPECT_EQ(graphemeCount("我的 iPad"), 7u);
    EXPECT_EQ(graphemeCount(family), 1u);
    EXPECT_EQ(graphemeCount(family + flag + eAcute), 3u);
    // Cuts after 18 + 8 = 26 of the 29 bytes, between clusters and never inside one.
    EXPECT_EQ(truncateGraphemes(family + flag + eAcute, 2), family + flag);
    EXPECT_EQ(truncateGraphemes("ab", 5), "ab");
    EXPECT_EQ(truncateGraphemes(eAcute + "x", 1), eAcute);
    EXPECT_EQ(truncateGraphemes("abc", 0), "");
    EXPECT_EQ(truncateGraphemes(eAcute + eAcute, 2), eAcute + eAcute);  // more bytes than the limit, not more clusters

    // The limit itself is not exceeded: "ab" has more than 1 cluster but not more than 2.
    struct Case {
        std::string text;
        std::size_t limit;
        bool more;
    };
    for (const auto& c : std::vector<Case>{{"", 0, false},
                                          {"ab", 1, true},
                                          {"ab", 2, false},
                                          {"我的 iPad", 7, false},
                                          {"我的 iPad", 6, true},
                                          {family + family, 1, true},
                                          {family, 1, false}})
        EXPECT_EQ(hasMoreGraphemesThan(c.text, c.limit), c.more) << c.text << " " << c.limit;

    // Each thread keeps an iterator of its own.
    std::vector<std::thread> threads;
    // The threads share only this counter, checked after the joins, so a mismatch in any of the 4
    // × 200 rounds leaves it above zero.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (graphemeCount(family + flag + eAcute) != 3u || graphemeCount("我的 iPad") != 7u) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
    EXPECT_EQ(lossyUtf8("ok"), "ok");
    // The literal is split because "b" is a hex digit and would join the \xff escape. EF BF BD is
    // U+FFFD, the replacement character.
    EXPECT_EQ(lossyUtf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossyUtf8("\xE6\x88"), "\xEF\xBF\xBD");          // cut multi-byte sequence
    // ED cannot be followed by A0, so each of the three bytes is replaced alone. The cut sequence
    // above is a valid beginning and costs one replacement for both its bytes.
    EXPECT_EQ(lossyUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(lossyUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
    EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD"));
    // F5 would start a code point above U+10FFFF.
    EXPECT_FALSE(isValidUtf8("\xF5\x80\x80\x80"));
}

TEST(Text, CharacterClasses) {
    EXPECT_TRUE(isControlOrFormat(0x00));
    EXPECT_TRUE(isControlOrFormat(0x7F));
    EXPECT_TRUE(isControlOrFormat(0x200B));  // zero width space is Cf
    EXPECT_TRUE(isControlOrFormat(0xFEFF));
    EXPECT_FALSE(isControlOrFormat('a'));
    EXPECT_TRUE(isWhiteSpace(0x3000));       // ideographic space
    EXPECT_TRUE(isWhiteSpace(0x00A0));
    EXPECT_FALSE(isWhiteSpace(0x200B));
    // The written-out set is exactly the character database's.
    for (UChar32 c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(isWhiteSpace(static_cast<char32_t>(c)), static_cast<bool>(u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)))
            << std::hex << c;
}

TEST(Text, TrimAndRemove) {
    EXPECT_EQ(trimWhiteSpace("\u3000 我的 iPad \n"), "我的 iPad");
    EXPECT_EQ(trimWhiteSpace("   "), "");
    EXPECT_EQ(trim("\u200Bx\u200B", isControlOrFormat), "x");
    // The tab goes too, being a control character, and removal reaches inside the string where
    // trim stops at the ends.
    EXPECT_EQ(removeAll("a\u200Bb\tc", isControlOrFormat), "abc");
}

TEST(Text, SplitsOnEveryNewlineWithCrLfAsOne) {
    // Counting CR LF as two ends would put an empty string between "b" and "c".
    EXPECT_EQ(splitLines("a\nb\r\nc\rd\u2028e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    // A newline separates rather than terminates: one newline gives two pieces, and empty input
    // still gives one.
    EXPECT_EQ(splitLines("a\n"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(splitLines(""), (std::vector<std::string>{""}));
}

TEST(Text, CanonicalEquivalenceIgnoresComposition) {
    EXPECT_TRUE(canonicallyEquivalent("Caf\xC3\xA9", "Cafe\xCC\x81"));
    EXPECT_TRUE(canonicallyEquivalent("", ""));
    EXPECT_FALSE(canonicallyEquivalent("Cafe", "Caf\xC3\xA9"));
    // Compatibility forms are not canonical: the ligature ﬁ is not "fi".
    EXPECT_FALSE(canonicallyEquivalent("\xEF\xAC\x81", "fi"));
    // A malformed byte must count as a difference; skipping it would make these two equal.
    EXPECT_FALSE(canonicallyEquivalent("a\xFF", "a"));
}

TEST(Text, AsciiLowercaseLeavesOtherBytesAlone) {
    EXPECT_EQ(asciiLowercase("HTTPS-Ab9"), "https-ab9");
    EXPECT_EQ(asciiLowercase("ÄB我"), "Äb我");
    EXPECT_TRUE(asciiEqualIgnoringCase("00008103-001a2B", "00008103-001A2b"));
    EXPECT_FALSE(asciiEqualIgnoringCase("Ä", "ä"));  // only ASCII letters fold
    EXPECT_FALSE(asciiEqualIgnoringCase("ab", "abc"));
    // "@" (0x40) and "`" (0x60) differ by 0x20, as "A" and "a" do, so folding by that bit without
    // a range check would match them.
    EXPECT_FALSE(asciiEqualIgnoringCase("a@", "a`"));  // neighbours of the letter ranges stay apart
}

TEST(Text, UnicodeLowercaseAndCaseFoldedSearch) {
    EXPECT_EQ(lowercase("ÄPFEL Link Keyboard & Mouse 连接键盘"), "äpfel link keyboard & mouse 连接键盘");
    EXPECT_TRUE(containsIgnoringCase("Mein IPAD Pro", "iPad"));
    // ß folds to "ss", which makes the needle "strasse"; folding one character to one would miss
    // it.
    EXPECT_TRUE(containsIgnoringCase("STRASSE", "straße"));  // full case folding
    EXPECT_FALSE(containsIgnoringCase("iPhone", "iPad"));
    EXPECT_TRUE(containsIgnoringCase("x", ""));
}

TEST(Text, ByteTruncationKeepsWholeCodePoints) {
    // Each character takes 3 bytes, so a limit of 4 falls inside the second and the cut moves back
    // to 3.
    EXPECT_EQ(truncateUtf8Bytes("我的", 4), "我");
    EXPECT_EQ(truncateUtf8Bytes("ab", 4), "ab");
}

}  // namespace
}  // namespace zd::text
