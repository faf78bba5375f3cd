/*
 * Checks how typed host and port text becomes a ConnectionTarget, or is refused with the single
 * error kind `invalid`. The table tests go through one helper that turns a refusal into an empty
 * optional, so accepted and refused inputs can share a loop. The host is trimmed before it is
 * stored, while the port must match exactly.
 */
#include <gtest/gtest.h>

#include "Shared/Pairing/ConnectionTarget.hpp"
#include "Shared/Pairing/PairingText.hpp"

namespace zd::shared {
namespace {

// Another exception type is not caught here and fails the calling test, so an empty result always
// means a TargetError.
std::optional<ConnectionTarget> target(std::string_view host, std::string_view port) {
    try {
        return ConnectionTarget(host, port);
    } catch (const ConnectionTarget::TargetError& e) {
        EXPECT_EQ(e.kind(), TargetErrorCase::invalid);
        return std::nullopt;
    }
}

TEST(ConnectionTarget, TrimsAndChecksTheHost) {
    // Each character takes three bytes in UTF-8, so 85 of them make 255 bytes. That is over the
    // limit of 253 although the character count is far below it, which shows that bytes are
    // counted.
    const std::string chinese85 = [] {
        std::string s;
        for (int i = 0; i < 85; ++i) s += "中";
        return s;
    }();
    struct Case {
        std::string host;
        std::optional<std::string> expected;  // nothing: refused
    };
    // Spaces and line breaks at the ends are trimmed; white space that remains is refused, as are
    // URL punctuation, control and invisible format characters and broken UTF-8. A colon alone is
    // allowed because IPv6 addresses need it, so "mac:5900" passes as a host. The entry with a NUL
    // gives its length of 9, without which the string would end at "mac".
    const std::vector<Case> cases{
        {"  mac-mini.local\n", "mac-mini.local"},
        {"\xE3\x80\x80mac\xE2\x80\xA8", "mac"},  // ideographic space and line separator trimmed
        {"192.168.1.20", "192.168.1.20"},
        {"[fe80::1%en0]", "[fe80::1%en0]"},
        {"fe80::1", "fe80::1"},
        {"我的Mac.local", "我的Mac.local"},
        {std::string(253, 'a'), std::string(253, 'a')},
        {std::string(254, 'a'), std::nullopt},
        {chinese85, std::nullopt},  // 255 bytes, 85 characters
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"my mac", std::nullopt},
        {"mac\tmini", std::nullopt},
        {"\tmac", std::nullopt},  // a tab is not trimmed, and it is white space
        {"mac/x", std::nullopt},
        {"user@mac", std::nullopt},
        {"mac?x", std::nullopt},
        {"mac#x", std::nullopt},
        {"mac\\x", std::nullopt},
        {"mac:5900", "mac:5900"},
        {"vnc:/", std::nullopt},
        {std::string("mac\0.evil", 9), std::nullopt},
        {"mac\xE2\x80\x8B.local", std::nullopt},   // zero width space (Cf)
        {"mac\xE2\x80\xAE.local", std::nullopt},   // right-to-left override (Cf)
        {"mac\x7F", std::nullopt},
        {"mac\xFF", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        const auto t = target(c.host, "5900");
        if (c.expected) {
            ASSERT_TRUE(t.has_value()) << c.host;
            EXPECT_EQ(t->host(), *c.expected);
            EXPECT_EQ(t->port(), 5900);
        } else {
            EXPECT_FALSE(t.has_value()) << c.host;
        }
    }
}

// One leading plus and leading zeros are accepted, and the value must lie in 1–65535. Nothing is
// trimmed, unlike the host. The twenty nines exceed 64 bits and must be refused, not wrapped into
// range.
TEST(ConnectionTarget, ReadsOnlyStrictDecimalPorts) {
    struct Case {
        const char* port;
        // Zero can stand for refusal because port 0 is itself refused.
        int expected;  // 0: refused
    };
    for (const auto& c : std::vector<Case>{{"5900", 5900},
                                           {"+5900", 5900},
                                           {"+1", 1},
                                           {"65535", 65535},
                                           {"005900", 5900},
                                           {"65536", 0},
                                           {"99999999999999999999", 0},
                                           {"0", 0},
                                           {"-0", 0},
                                           {"+0", 0},
                                           {"-1", 0},
                                           {"", 0},
                                           {"+", 0},
                                           {"++1", 0},
                                           {" 5900", 0},
                                           {"5900 ", 0},
                                           {"59 00", 0},
                                           {"0x10", 0},
                                           {"5900\n", 0},
                                           {"\xD9\xA5\xD9\xA9", 0}}) {  // Arabic-Indic digits
        const auto t = target("mac.local", c.port);
        if (c.expected) {
            ASSERT_TRUE(t.has_value()) << c.port;
            EXPECT_EQ(t->port(), c.expected);
        } else {
            EXPECT_FALSE(t.has_value()) << c.port;
        }
    }
}

TEST(ConnectionTarget, ErrorTextIsTheUsersHint) {
    try {
        // The scheme's slashes make this host invalid; FAIL() is reached if the constructor lets
        // it through.
        ConnectionTarget("https://mac", "5900");
        FAIL();
    } catch (const ConnectionTarget::TargetError& e) {
        EXPECT_STREQ(e.what(), "请输入 Mac 的主机名或 IP 地址，以及 1–65535 的端口；不要填写网址或密码。");
        EXPECT_EQ(e, ConnectionTarget::TargetError(TargetErrorCase::invalid));
    }
    // The stand-alone check agrees with the constructor: outer spaces are accepted, a slash is
    // not.
    EXPECT_TRUE(isValidPairingHost(" mac.local "));
    EXPECT_FALSE(isValidPairingHost("mac.local/"));
}

}  // namespace
}  // namespace zd::shared
