/*
 * Checks how the text output of a native service becomes a NativeReply, and from there a result or
 * a ControllerFailure. Parsing picks the one tagged line out of the output, decodes its JSON and
 * throws if the reply reports no success. A reply that got through is then asked for a snapshot or
 * for devices, and each of these requests validates the fields it needs. Refusals are compared by
 * code, message and remedy, caught through failureOf. The final test covers the separate step from
 * an aspect ratio to pixels, which refuses bad input in the same way.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ControllerCore/Model/NativeReply.hpp"

namespace zd::core {
namespace {

// Runs f and hands back the ControllerFailure it throws, so several of its parts can be compared
// on one object. If f throws nothing, ADD_FAILURE marks the test as failed without ending it, and
// the placeholder lets the caller carry on. Exceptions of other types are not caught here and fail
// the test through the framework.
ControllerFailure failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ControllerFailure& e) {
        return e;
    }
    ADD_FAILURE() << "no ControllerFailure";
    return ControllerFailure::reported("", "", "");
}

// The space after the tag is part of the format, and a case below without it is refused. No
// newline is added, so each case chooses its own separators.
std::string line(const std::string& json) {
    return "ZENDRIFT_NATIVE " + json;
}

// The smallest reply that parses: leaving out either key is refused in the next test but one group
// of cases down.
const std::string ok = R"({"version":1,"success":true})";

TEST(NativeReply, ExactlyOneTaggedLineAmongOtherOutput) {
    struct Case {
        std::string output;
        bool parses;
    };
    // The byte sequences C2 85, E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+0085, U+2028 and
    // U+2029. If one of them did not end the tagged line, the text after it would run into the
    // JSON and the reply would no longer decode. Broken UTF-8 on another line must not spoil the
    // tagged one.
    const std::vector<Case> cases{
        {line(ok), true},
        {"warning: slow\n\n" + line(ok) + "\r\nafter\r", true},
        {"a\rb\r\n" + line(ok) + "\n", true},
        // Every newline the platform knows separates lines.
        {"w\v" + line(ok) + "\fx", true},
        {"w\xC2\x85" + line(ok) + "\xE2\x80\xA8x\xE2\x80\xA9y", true},
        {"invalid \xFF bytes\n" + line(ok), true},
        {"", false},
        {"no reply here\n", false},
        {line(ok) + "\n" + line(ok), false},  // two, even identical
        {line(ok) + "\r" + line(R"({"version":1,"success":false})"), false},
        {" " + line(ok), false},  // the tag must start the line
        {"\t" + line(ok), false},
        {"zendrift_native " + ok, false},
        {"ZENDRIFT_NATIVE" + ok, false},
        {"x " + line(ok), false},
    };
    for (const auto& c : cases) {
        if (c.parses) {
            // A refusal is thrown, not returned, so a row that wrongly fails shows up as an
            // unexpected exception and not as a false value.
            EXPECT_TRUE(NativeReply::parse(c.output).success) << c.output;
        } else {
            // No tagged line and several tagged lines give the same code. When two replies
            // disagree, neither is chosen over the other.
            EXPECT_EQ(failureOf([&] { NativeReply::parse(c.output); }).codeText(), "NATIVE_BAD_RESPONSE") << c.output;
        }
    }
}

TEST(NativeReply, UndecodableOrWrongVersionIsABadResponse) {
    // A bad value in an optional field spoils the whole reply, although the field could have been
    // left out. 4294967296 is one more than an unsigned 32-bit integer can hold; the next test
    // accepts 4294967295. Duplicate keys are refused instead of letting one of the two values win.
    for (const std::string json : {
             R"({"success":true})",
             R"({"version":1})",
             R"({"version":2,"success":true})",
             R"({"version":0,"success":true})",
             R"({"version":1.5,"success":true})",
             R"({"version":"1","success":true})",
             R"({"version":1,"success":"true"})",
             R"({"version":1,"success":true,"sidecar":"maybe"})",
             R"({"version":1,"success":true,"displayID":-1})",
             R"({"version":1,"success":true,"virtualID":4294967296})",
             R"({"version":1,"success":true,"devices":[{"id":"x"}]})",
             R"({"version":1,"success":true,"agent":{"pid":"12"}})",
             // Read by the last value, this would be a success.
             R"({"version":1,"success":false,"success":true})",
             R"([1])",
             R"({"version":1,"success":true)",
             "",
         }) {
        const auto failure = failureOf([&] { NativeReply::parse(line(json)); });
        EXPECT_EQ(failure.codeText(), "NATIVE_BAD_RESPONSE") << json;
        EXPECT_EQ(failure.message(), "内置显示服务返回了无法识别的状态");
        EXPECT_EQ(failure.remedy(), "重新检查；不会把未知状态当成成功。");
    }
}

TEST(NativeReply, DecodesEveryFieldAndIgnoresUnknownOnes) {
    // Sits on the upper limit of displayID, gives layoutReady as an explicit null, which must read
    // as absent, and adds a top-level key the reply does not know, which must be ignored.
    const auto r = NativeReply::parse(
        line(R"({"version":1,"success":true,"code":"C","message":"M","devices":[{"id":"a","name":"iPad"}],)"
             R"("sidecar":"connected","displayID":4294967295,"virtualID":7,"virtualReady":true,"layoutReady":null,)"
             R"("agent":{"pid":42,"width":2048},"displays":[{"id":1}]})"));
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.code, "C");  // kept on a success, and the success stands
    EXPECT_EQ(r.message, "M");
    ASSERT_TRUE(r.devices);
    EXPECT_EQ(*r.devices, (std::vector<Device>{{"a", "iPad"}}));
    EXPECT_EQ(r.sidecar, LinkState::connected);
    EXPECT_EQ(r.displayID, 4294967295u);
    EXPECT_EQ(r.virtualID, 7u);
    EXPECT_EQ(r.virtualReady, true);
    EXPECT_EQ(r.layoutReady, std::nullopt);
    // The agent object gives two of its three members, and the one left out has to come back empty
    // instead of making the reply undecodable.
    EXPECT_EQ(r.agent, (NativeReply::Agent{42, 2048, std::nullopt}));
}

TEST(NativeReply, AFailedReplyBecomesItsFailureWithTheRemedyOfItsCode) {
    const std::string generic = "唤醒并解锁 iPad 后重新检查；如仍失败，请导出诊断。";
    struct Case {
        std::string json;
        std::string code, message, remedy;
    };
    // Code and message fall back separately: a reply without a code gets NATIVE_FAILED but keeps
    // its own message, and one without a message gets the stock text but keeps its code. The
    // remedy depends on the code alone. The three recovery codes have their own remedies, while
    // DISPLAY_NOT_READY passes through unchanged with the generic one.
    const std::vector<Case> cases{
        {R"({"version":1,"success":false})", "NATIVE_FAILED", "内置显示服务未完成操作", generic},
        {R"({"version":1,"success":false,"code":"VIRTUAL_RECOVERY_UNTRUSTED","message":"不可信"})",
         "VIRTUAL_RECOVERY_UNTRUSTED", "不可信",
         "无法确认显示服务属于本应用，已停止修复。不会结束该进程或重建屏幕；请保留当前画面并导出诊断。"},
        {R"({"version":1,"success":false,"code":"VIRTUAL_RECOVERY_UNAVAILABLE"})", "VIRTUAL_RECOVERY_UNAVAILABLE",
         "内置显示服务未完成操作",
         "未能连接到支持记录修复的显示服务，现有画面保持。请先接入本机屏幕或确认独立远程控制可用，"
         "保存工作后注销并重新登录，再打开助手。"},
        {R"({"version":1,"success":false,"code":"VIRTUAL_RECOVERY_FAILED","message":"m"})", "VIRTUAL_RECOVERY_FAILED",
         "m", "记录尚未修复，现有画面保留。请检查本用户存储是否可写并导出诊断，不要反复结束显示服务。"},
        {R"({"version":1,"success":false,"code":"DISPLAY_NOT_READY","message":"屏幕未就绪"})", "DISPLAY_NOT_READY",
         "屏幕未就绪", generic},
        {R"({"version":1,"success":false,"code":"virtual_recovery_failed"})", "virtual_recovery_failed",
         "内置显示服务未完成操作", generic},  // codes compare exactly
        {R"({"version":1,"success":false,"message":"只有消息"})", "NATIVE_FAILED", "只有消息", generic},
    };
    for (const auto& c : cases) {
        // Parsing itself throws for a well-formed reply that reports failure, so callers do not
        // get such a reply back to inspect.
        const auto f = failureOf([&] { NativeReply::parse(line(c.json)); });
        EXPECT_EQ(f.codeText(), c.code) << c.json;
        EXPECT_EQ(f.message(), c.message) << c.json;
        EXPECT_EQ(f.remedy(), c.remedy) << c.json;
    }
}

// Builds a reply directly, bypassing the parser, so that any mix of present and absent fields can
// be tried. The last two arguments have the same type, virtualID before displayID, so swapping
// them would still compile.
NativeReply state(std::optional<LinkState> sidecar, std::optional<bool> virtualReady, std::optional<bool> layoutReady,
                  std::optional<std::uint32_t> virtualID, std::optional<std::uint32_t> displayID) {
    NativeReply r;
    r.version = 1;
    r.success = true;
    r.sidecar = sidecar;
    r.virtualReady = virtualReady;
    r.layoutReady = layoutReady;
    r.virtualID = virtualID;
    r.displayID = displayID;
    return r;
}

TEST(NativeReply, SnapshotOnlyFromCompleteConsistentState) {
    using L = LinkState;
    constexpr auto none = std::nullopt;
    // The sidecar, both ready flags and virtualID must be present, and virtualReady must agree
    // with virtualID being non-zero: true with 0 fails, and so does false with 5. A ready layout
    // further needs a connected sidecar and a non-zero displayID. Without a layout, a displayID of
    // 0 does no harm, as the third row shows.
    const std::vector<std::pair<NativeReply, bool>> cases{
        {state(L::connected, true, true, 5, 9), true},
        {state(L::disconnected, false, false, 0, none), true},
        {state(L::disconnected, true, false, 5, 0), true},  // displayID is not looked at without a layout
        {state(L::unknown, false, false, 0, none), true},
        {state(none, true, true, 5, 9), false},
        {state(L::connected, none, true, 5, 9), false},
        {state(L::connected, true, none, 5, 9), false},
        {state(L::connected, true, true, none, 9), false},
        {state(L::connected, true, false, 0, 9), false},   // ready without a display
        {state(L::connected, false, false, 5, 9), false},  // a display but not ready
        {state(L::disconnected, true, true, 5, 9), false},
        {state(L::unknown, true, true, 5, 9), false},
        {state(L::connected, true, true, 5, 0), false},
        {state(L::connected, true, true, 5, none), false},
    };
    const Date now{12345};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Here ok is the expected outcome of the row and hides the reply text of the same name
        // declared near the top.
        const auto& [reply, ok] = cases[i];
        if (ok) {
            const auto s = reply.requireSnapshot(now);
            // The reply carries only the sidecar's link state, so the snapshot's second link is
            // expected to be unknown in each accepted row. The time passed in must come back
            // unchanged.
            EXPECT_EQ(s, ConnectionSnapshot(*reply.sidecar, L::unknown, *reply.virtualReady, *reply.layoutReady, now))
                << i;
        } else {
            const auto f = failureOf([&] { reply.requireSnapshot(now); });
            EXPECT_EQ(f.codeText(), "NATIVE_INCOMPLETE_STATE") << i;
            EXPECT_EQ(f.message(), "内置显示服务的状态不完整或不一致");
            EXPECT_EQ(f.remedy(), "重新检查显示器；不会将缺失状态推断为已连接。");
        }
    }
}

TEST(NativeReply, DevicesMustBeUniqueUuidsWithNames) {
    const std::string a = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff", b = "B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    const auto reply = [](std::optional<std::vector<Device>> devices) {
        NativeReply r;
        r.version = 1;
        r.success = true;
        r.devices = std::move(devices);
        return r;
    };
    // An empty list is a valid answer meaning no devices, whereas a missing list, the first
    // refused case below, is an error.
    EXPECT_EQ(reply(std::vector<Device>{}).requireDevices(), std::vector<Device>{});
    const std::vector<Device> two{{b, "第二台"}, {a, " "}};  // order kept, a blank name is a name
    EXPECT_EQ(reply(two).requireDevices(), two);

    // A UUID in braces is refused. In the last row the second id is the first one in upper case,
    // so ids have to be compared without regard to case, or one device would pass as two.
    for (const auto& bad : std::vector<std::optional<std::vector<Device>>>{
             std::nullopt,
             std::vector<Device>{{"not-a-uuid", "iPad"}},
             std::vector<Device>{{"{" + a + "}", "iPad"}},
             std::vector<Device>{{a, ""}},
             std::vector<Device>{{a, "one"}, {"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", "two"}},
         }) {
        const auto f = failureOf([&] { reply(bad).requireDevices(); });
        EXPECT_EQ(f.codeText(), "NATIVE_BAD_DEVICES");
        EXPECT_EQ(f.message(), "无法唯一识别随航设备");
        EXPECT_EQ(f.remedy(), "重新查找设备。");
    }
}

TEST(VirtualSizing, AspectToPixels) {
    // The width stays at 2048 and the height follows from 2048 * h / w: 4:3 gives 1536 and 16:10
    // gives 1280. For 3:2 the quotient is 1365.33 and the result must be 1366, so plain truncation
    // would fail.
    const std::vector<std::tuple<std::int64_t, std::int64_t, int>> fits{
        {4, 3, 1536}, {16, 10, 1280}, {3, 2, 1366}, {1, 2, 4096}, {4, 1, 512}, {4096, 4096, 2048}, {2048, 480, 480}};
    for (const auto& [w, h, height] : fits)
        EXPECT_EQ(VirtualSizing::pixels(w, h), std::pair(2048, height)) << w << ":" << h;

    // 5:1 would need a height of 409.6 and 1:3 one of 6144, while 480 and 4096 are still accepted
    // above. A zero width has to be refused before it is used as a divisor, and a negative side is
    // refused with the same code.
    const std::vector<std::pair<std::int64_t, std::int64_t>> refused{{5, 1}, {1, 3},    {0, 3},  {4097, 3},
                                                                     {4, 0}, {4, 4097}, {-4, 3}, {4, -3}};
    for (const auto& [w, h] : refused) {
        const auto f = failureOf([&] { VirtualSizing::pixels(w, h); });
        EXPECT_EQ(f.codeText(), "BAD_ASPECT") << w << ":" << h;
        EXPECT_EQ(f.message(), "备用屏幕比例超出支持范围");
        EXPECT_EQ(f.remedy(), "使用接近目标 iPad 的横屏宽高比例，例如 4:3。");
    }
}

}  // namespace
}  // namespace zd::core
