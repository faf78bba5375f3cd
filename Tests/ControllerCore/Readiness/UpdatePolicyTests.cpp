/*
 * Pins the rules for software updates: whether this build may check at all, how an updater error
 * is worded for the user, and when a relaunch has to wait. All of them are called as plain
 * functions of their arguments, so each test is a table or a full enumeration with no setup. The
 * order of the rules matters as much as the rules themselves, and several rows satisfy two
 * conditions at once to fix which one wins.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Readiness/UpdatePolicy.hpp"

namespace zd::core {
namespace {

namespace up = UpdatePolicy;
using std::nullopt;

// An owned string, so the table can also append to it to build a near miss.
const std::string production(up::productionBundleIdentifier);
const std::string notHttps = "更新源未配置为 HTTPS 地址";

TEST(UpdatePolicy, Availability) {
    struct Case {
        bool isolatedDemo;
        std::optional<std::string> bundle;
        // An absent feed and an empty one are separate inputs that must give the same reason.
        std::optional<std::string> feed;
        bool localTest;
        std::string reason;  // empty: available
    };
    const std::vector<Case> cases{
        {false, production, "https://updates.example.com/appcast.xml", false, ""},
        {false, production, "HTTPS://updates.example.com/appcast.xml", false, ""},
        {false, production, "https://192.168.1.20:8443/feed", false, ""},
        {true, production, "https://updates.example.com/appcast.xml", false, "设计预览不检查更新"},
        {true, nullopt, nullopt, true, "设计预览不检查更新"},
        {false, nullopt, "https://updates.example.com/appcast.xml", false, "此构建不是正式应用，不检查更新"},
        {false, "studio.halvek.orvo.designpreview", "https://u.example/", false, "此构建不是正式应用，不检查更新"},
        {false, production + " ", "https://u.example/", false, "此构建不是正式应用，不检查更新"},
        {false, production, nullopt, false, notHttps},
        {false, production, "", false, notHttps},
        {false, production, "not a url", false, notHttps},
        {false, production, "file:///Users/x/appcast.xml", false, notHttps},  // no host
        {false, production, "https:///appcast.xml", false, notHttps},         // empty host
        {false, production, "//updates.example.com/feed", false, notHttps},   // no scheme
        {false, production, "ftp://updates.example.com/feed", true, notHttps},
        // Plain HTTP: only a canonical 192.168 address, and only with the test flag.
        {false, production, "http://192.168.1.20/appcast.xml", true, ""},
        {false, production, "HTTP://192.168.0.0:8080/appcast.xml", true, ""},
        {false, production, "http://192.168.255.255/", true, ""},
        {false, production, "http://192.168.1.20/appcast.xml", false, notHttps},
        {false, production, "http://10.0.0.5/appcast.xml", true, notHttps},
        {false, production, "http://172.16.0.1/appcast.xml", true, notHttps},
        {false, production, "http://192.168.1/appcast.xml", true, notHttps},
        {false, production, "http://192.168.01.20/appcast.xml", true, notHttps},
        {false, production, "http://192.168.1.256/appcast.xml", true, notHttps},
        {false, production, "http://192.168.1.20.5/appcast.xml", true, notHttps},
        {false, production, "http://192.168.1.20./appcast.xml", true, notHttps},
        {false, production, "http://192.168..20/appcast.xml", true, notHttps},
        {false, production, "http://192.168.+1.20/appcast.xml", true, notHttps},
        {false, production, "http://192.168.1.0020/appcast.xml", true, notHttps},
        {false, production, "http://updates.local/appcast.xml", true, notHttps},
        {false, production, "http://[::ffff:192.168.1.20]/appcast.xml", true, notHttps},
        {false, production, "http://[fe80::1]/appcast.xml", true, notHttps},
        // The address is the host itself, never a piece of some other part.
        {false, production, "http://192.168.1.20.evil.example/", true, notHttps},
        {false, production, "http://192.168.1.20@evil.example/", true, notHttps},
        {false, production, "http://evil.example/192.168.1.20", true, notHttps},
        {false, production, "http://evil.example#@192.168.1.20", true, notHttps},
        {false, production, "http://user:pw@192.168.1.20/", true, ""},  // the host follows the user info
        {false, production, "http://192%2E168.1.20/", true, notHttps},
        {false, production, "http://192.168.1.20 /", true, notHttps},
    };
    for (const auto& c : cases) {
        const auto a = up::availability(c.isolatedDemo, c.bundle, c.feed, c.localTest);
        // Comparing whole values checks the reason text along with the yes or no.
        const auto expected =
            c.reason.empty() ? up::Availability::available() : up::Availability::unavailable(c.reason);
        EXPECT_EQ(a, expected) << c.feed.value_or("(none)") << " test=" << c.localTest << " reason=" << a.reason();
    }
}

TEST(UpdatePolicy, Classification) {
    const std::optional<std::string> updater(up::updaterErrorDomain), urlLoading(up::urlLoadingErrorDomain);
    struct Case {
        std::optional<std::string> domain;
        std::optional<std::int64_t> code;
        std::optional<std::string> description;
        std::optional<std::string> message;  // absent: no update
    };
    // Rules are tried in order. Code 1001 means no update only in the updater's domain, and it
    // wins over a 404 in the text. A 404 in the description then wins over the code, as with 2001.
    // Next come the known updater codes and the URL loading domain, and last the trimmed
    // description. A blank or absent one gives the unknown-error text. Codes count only in their
    // own domain, so 2001 from OtherDomain shows its description.
    const std::vector<Case> cases{
        {updater, 1001, "HTTP 404", nullopt},  // the no-update code comes first
        {updater, 1001, nullopt, nullopt},
        {"OtherDomain", 1001, nullopt, "检查失败：未知错误"},
        {urlLoading, -1011, "The server answered 404", "更新服务暂不可用，请稍后重试"},
        {nullopt, nullopt, "404", "更新服务暂不可用，请稍后重试"},
        {updater, 2001, "404 Not Found", "更新服务暂不可用，请稍后重试"},
        {updater, 1000, "bad feed", "检查失败：更新源内容无效或不可访问"},
        {updater, 1002, nullopt, "检查失败：更新源内容无效或不可访问"},
        {updater, 2001, nullopt, "检查失败：无法下载更新信息或更新包"},
        {updater, 3001, nullopt, "检查失败：更新包签名验证未通过"},
        {updater, 3002, nullopt, "检查失败：更新包签名验证未通过"},
        {updater, 4000, "  磁盘已满 \n", "检查失败：磁盘已满"},
        {updater, nullopt, "无码", "检查失败：无码"},
        {urlLoading, -1009, "offline", "检查失败：无法连接更新服务器"},
        {urlLoading, nullopt, nullopt, "检查失败：无法连接更新服务器"},
        {"OtherDomain", 2001, "奇怪", "检查失败：奇怪"},
        {nullopt, 1000, "x", "检查失败：x"},
        {nullopt, nullopt, nullopt, "检查失败：未知错误"},
        {nullopt, nullopt, " \n\t ", "检查失败：未知错误"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto expected = c.message ? up::CheckOutcome::failed(*c.message) : up::CheckOutcome::noUpdate();
        // The index is streamed because many rows share a domain or a message and would be hard to
        // tell apart in a failure.
        EXPECT_EQ(up::classify(c.domain, c.code, c.description), expected) << i;
        // Both functions must agree on every row, with an absent message exactly where classify
        // reports no update.
        EXPECT_EQ(up::failureMessage(c.domain, c.code, c.description), c.message) << i;
    }
}

TEST(UpdatePolicy, RelaunchWaitsWhileAnythingIsBusy) {
    // Six flags give 64 combinations, and all of them are tried. Bit i of mask feeds argument i,
    // so mask 5 sets the first and the third.
    for (int mask = 0; mask < 64; ++mask) {
        const auto bit = [&](int i) { return (mask >> i & 1) != 0; };
        // Only mask 0, with nothing busy, lets the relaunch go ahead; one flag is enough to defer
        // it.
        EXPECT_EQ(up::shouldDeferRelaunch(bit(0), bit(1), bit(2), bit(3), bit(4), bit(5)), mask != 0) << mask;
    }
    // The interval is one day in seconds, 24 * 60 * 60.
    EXPECT_EQ(up::automaticCheckInterval, 86400);
    EXPECT_EQ(up::noUpdateErrorCode, 1001);
}

}  // namespace
}  // namespace zd::core
