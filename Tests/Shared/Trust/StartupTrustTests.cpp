/*
 * Tests the host keys and login account offered at startup: which values count as valid, how they
 * are read from public key files in a directory, and how they go to and from JSON. A last test
 * covers the rule that decides how long a startup session is kept. The file-reading tests work in
 * a temporary directory that their fixture makes and removes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Shared/Trust/StartupTrust.hpp"
#include "Support/Base64.hpp"

namespace zd::shared {
namespace {

// The size is that of the decoded bytes, not of the text, so the table can state key lengths
// directly.
std::string body(std::size_t n) { return base64Encode(Data(n, 0x5A)); }

TEST(StartupTrust, ValidityTable) {
    const std::string key = "ssh-ed25519 " + body(32);
    std::string account66;
    // The character takes three bytes in UTF-8, so 22 of them make 66 bytes. The account limit of
    // 63 counts bytes, as 22 characters would fit.
    for (int i = 0; i < 22; ++i) account66 += "我";
    struct Case {
        std::vector<std::string> keys;
        std::optional<std::string> account;
        bool valid;
    };
    // Decoded keys of 32 and 512 bytes pass, while 31 and 513 do not. Extra spaces around or
    // between the two parts are accepted, but a tab or a third part is not. The account with a
    // zero byte is built with an explicit length, since the literal alone would end at that byte.
    const std::vector<Case> cases{
        {{key}, std::nullopt, true},
        {{key}, std::string(63, 'a'), true},
        {{key}, std::string(64, 'a'), false},
        {{key}, "", false},
        {{key}, account66, false},
        {{key}, "a b", false},
        {{key}, "a\tb", false},
        {{key}, "a\nb", false},
        {{key}, "a\u3000b", false},
        {{key}, std::string("a\0b", 3), false},
        {{}, std::nullopt, false},
        {{key, key, key}, std::nullopt, true},
        {{key, key, key, key}, std::nullopt, false},
        {{"ssh-ed25519  " + body(32)}, std::nullopt, true},
        {{" ssh-ed25519 " + body(32) + " "}, std::nullopt, true},
        {{"ssh-ed25519\t" + body(32)}, std::nullopt, false},
        {{key + " comment"}, std::nullopt, false},
        {{"ssh-ed25519 " + body(31)}, std::nullopt, false},
        {{"ssh-ed25519 " + body(512)}, std::nullopt, true},
        {{"ssh-ed25519 " + body(513)}, std::nullopt, false},
        {{"ssh-ed25519 " + body(32).insert(8, "\n")}, std::nullopt, false},
        {{"ssh-rsa " + body(64)}, std::nullopt, false},
        {{"ecdsa-sha2-nistp521 " + body(64)}, std::nullopt, true},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((StartupTrust{cases[i].keys, cases[i].account}.valid()), cases[i].valid) << i;
}

class LocalTrust : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("zd-trust-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left, so that old key files can't be read. The
        // test's name in the path keeps the tests of this fixture apart.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string& type, const std::string& contents) {
        // The stream is a temporary that closes at the end of the statement, so the contents are
        // on disk before a test reads them.
        std::ofstream(dir / ("ssh_host_" + type + "_key.pub")) << contents;
    }
    std::filesystem::path dir;
};

TEST_F(LocalTrust, ReadsEd25519ThenEcdsaAndDropsComments) {
    write("ecdsa", "ecdsa-sha2-nistp256 " + body(104) + " root@mac\n");
    auto only = StartupTrust::local("me", dir);
    ASSERT_TRUE(only);
    EXPECT_EQ(only->hostKeys, std::vector<std::string>{"ecdsa-sha2-nistp256 " + body(104)});
    // The tab is accepted in a file and comes out as a single space, though valid() refuses a tab
    // in a finished key. This key also comes first although its file was written last.
    write("ed25519", "ssh-ed25519\t" + body(32) + "  root@mac\n");
    const auto both = StartupTrust::local("me", dir);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->hostKeys.front(), "ssh-ed25519 " + body(32));
    EXPECT_EQ(both->loginAccount, "me");
    EXPECT_FALSE(StartupTrust::local("bad account", dir));
    EXPECT_TRUE(StartupTrust::local(std::nullopt, dir));  // the current user's name
}

TEST_F(LocalTrust, EmptyOrMissingKeysGiveNothing) {
    EXPECT_FALSE(StartupTrust::local("me", dir));
    write("ed25519", "");
    // This file alone would be enough, as the test above shows, so it is the other one that spoils
    // the result: a missing key file is passed over, but one without a key is not.
    write("ecdsa", "ecdsa-sha2-nistp256 " + body(104));
    EXPECT_FALSE(StartupTrust::local("me", dir));
}

TEST(StartupTrust, JsonLeavesAbsentAccountOut) {
    const StartupTrust t{{"a b"}, std::nullopt};
    EXPECT_EQ(t.toJson(), json::parse(R"({"hostKeys":["a b"]})"));
    EXPECT_EQ(StartupTrust::fromJson(json::parse(R"({"hostKeys":[],"loginAccount":"x"})")).loginAccount, "x");
    // Only the account may be absent when reading. Without hostKeys the decoding throws.
    EXPECT_THROW(StartupTrust::fromJson(json::parse(R"({"loginAccount":"x"})")), DecodeError);
}

TEST(StartupSessionRetention, GraceThenOnlyWhileReady) {
    StartupSessionRetention r(100);
    EXPECT_TRUE(r.keep(114.9, true, true, true, false));
    // The grace is 15 seconds from the start at 100, and its end is exclusive: 114.9 is kept and
    // 115.0 is not.
    EXPECT_FALSE(r.keep(115.0, true, true, true, false));
    EXPECT_FALSE(r.keep(115.1, true, true, true, true));  // ended is final

    StartupSessionRetention v(0);
    EXPECT_TRUE(v.keep(1, true, true, true, true));
    EXPECT_TRUE(v.keep(100, true, true, true, true));
    // Time 2 lies well within the grace of 15, so the session ends because the last flag was true
    // before and is now false.
    EXPECT_FALSE(v.keep(2, true, true, true, false));  // verified, then not ready: ends at once

    for (int failing = 0; failing < 3; ++failing) {
        StartupSessionRetention s(0);
        // Turns off one of the three middle flags at a time. Each ends the session, even within
        // the grace and with the last flag true.
        EXPECT_FALSE(s.keep(1, failing != 0, failing != 1, failing != 2, true));
        EXPECT_TRUE(s.ended);
    }
}

}  // namespace
}  // namespace zd::shared
