/*
 * Covers the failure type that carries a code, message and remedy, the events, and the gate that
 * turns universal control readings into such failures. Exceptions of other types are wrapped into
 * a general failure, while a ControllerFailure passes through with its texts intact. Codes read
 * from JSON keep their original text even when no enum value matches. The gate throws a failure
 * whose remedy depends on which reading was missing or negative.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"

namespace zd::core {
namespace {

TEST(ControllerFailure, NormalisationKeepsOwnFailuresAndWrapsOthers) {
    const auto own = ControllerFailure::reported("NATIVE_BAD_RESPONSE", "消息", "办法");
    const auto kept = normalizeFailure(own);
    EXPECT_EQ(kept.codeText(), "NATIVE_BAD_RESPONSE");
    EXPECT_EQ(kept.message(), "消息");
    EXPECT_EQ(kept.remedy(), "办法");
    EXPECT_STREQ(kept.what(), "消息");

    try {
        (void)std::filesystem::file_size("/nonexistent/zendrift");
        FAIL();
    } catch (const std::exception& e) {
        // current_exception() refers to the caught error just while this handler runs, so the
        // wrapping has to happen inside it.
        const auto wrapped = normalizeFailure(std::current_exception());
        EXPECT_EQ(wrapped.codeText(), "OPERATION_FAILED");
        EXPECT_EQ(wrapped.message(), e.what());
        EXPECT_EQ(wrapped.remedy(), "检查诊断记录，然后重试。");
    }
}

TEST(ControllerFailure, JsonNeedsAllThreeKeysAndIgnoresExtras) {
    const auto f = ControllerFailure::fromJson(json::parse(R"({"code":"C","message":"M","remedy":"R","x":1})"));
    EXPECT_EQ(f.codeText(), "C");
    EXPECT_EQ(ControllerFailure::fromJson(f.toJson()).remedy(), "R");
    EXPECT_THROW(ControllerFailure::fromJson(json::parse(R"({"code":"C","message":"M"})")), DecodeError);
}

TEST(ControllerFailure, CodesHaveOneUpperSnakeTextEachAndFixedTextsAreWhole) {
    std::set<std::string_view> texts;
    // Text and code must map one to one, because decoding finds the enum value by its text. A
    // duplicate text would make that lookup ambiguous, which the insert and the reverse lookup
    // both catch.
    for (const auto& [code, text] : json::EnumRaw<FailureCode>::table) {
        EXPECT_TRUE(texts.insert(text).second) << text;
        EXPECT_FALSE(text.empty());
        for (char c : text) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') << text;
        EXPECT_EQ(json::fromRaw<FailureCode>(text), code);
    }
    std::set<FailureCode> fixed;
    for (const auto& entry : fixedFailureTexts) {
        EXPECT_TRUE(fixed.insert(entry.code).second) << json::rawValue(entry.code);
        EXPECT_FALSE(entry.message.empty() || entry.remedy.empty()) << json::rawValue(entry.code);
    }
    // Built from the code alone, the failure takes its message and remedy from the fixed texts.
    const ControllerFailure stale(FailureCode::staleRequest);
    EXPECT_EQ(stale.toJson(), json::parse(R"({"code":"STALE_REQUEST","message":"命令已过期，未执行","remedy":"重新发起命令。"})"));
}

TEST(ControllerFailure, ACodeFromOutsideIsKeptAsItCame) {
    const auto known = ControllerFailure::fromJson(json::parse(R"({"code":"BUSY","message":"M","remedy":"R"})"));
    EXPECT_EQ(known.code(), FailureCode::busy);
    // Matching is case-sensitive, so "busy" yields no enum value, yet it is written back unchanged
    // instead of being replaced by a general code.
    const auto unknown = ControllerFailure::fromJson(json::parse(R"({"code":"busy","message":"M","remedy":"R"})"));
    EXPECT_EQ(unknown.code(), std::nullopt);
    EXPECT_EQ(unknown.toJson()["code"], "busy");
    EXPECT_EQ(failureCode(std::make_exception_ptr(known)), FailureCode::busy);
    EXPECT_EQ(failureCode(std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
}

TEST(Event, FreshIdentifiersAndJsonForm) {
    const Event a("切换"), b("切换");
    EXPECT_NE(a.id, b.id);
    const auto j = a.toJson();
    EXPECT_EQ(j["id"], a.id.string());
    EXPECT_TRUE(j["time"].is_number());
    // The identifier is normalised to upper case on decoding, so the text that comes out can
    // differ from the text that went in. A malformed one is refused below.
    const auto back = Event::fromJson(json::parse(R"({"id":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff","time":5,"message":"m"})"));
    EXPECT_EQ(back.id.string(), "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF");
    EXPECT_EQ(back.time, Date{5});
    EXPECT_THROW(Event::fromJson(json::parse(R"({"id":"x","time":5,"message":"m"})")), DecodeError);
}

struct GateCase {
    std::optional<bool> supported, enabled;
    std::optional<std::string> readError;
    const char* code;  // nullptr: passes
    const char* remedy;
};

TEST(UniversalControlBasics, ConnectionGateTable) {
    // The order of the checks shows in the rows: unsupported wins over disabled, and disabled is
    // reported even when support is unknown. If either reading is absent and neither is false, the
    // basics are unavailable, and the remedy opens with readError or, without one, a default
    // sentence. Two true readings pass despite a read error.
    const std::vector<GateCase> cases{
        {false, true, std::nullopt, "UC_UNSUPPORTED", "检查设备和 macOS 兼容性。当前连接未改动。"},
        {false, false, std::nullopt, "UC_UNSUPPORTED", "检查设备和 macOS 兼容性。当前连接未改动。"},
        {std::nullopt, false, std::nullopt, "UC_DISABLED",
         "在显示器设置的高级选项中开启键盘与指针共享，然后重试。当前连接未改动。"},
        {true, std::nullopt, "读取失败", "UC_BASICS_UNAVAILABLE", "读取失败。请检查系统版本；当前连接未改动。"},
        {std::nullopt, std::nullopt, std::nullopt, "UC_BASICS_UNAVAILABLE",
         "基础接口未返回明确状态。请检查系统版本；当前连接未改动。"},
        {std::nullopt, true, "", "UC_BASICS_UNAVAILABLE", "。请检查系统版本；当前连接未改动。"},
        {true, true, "读取失败", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        UniversalControlBasics b(Date{1}, c.supported, c.enabled, false, std::nullopt, c.readError);
        // The passing row has to leave the loop here, since the code below streams c.code and
        // compares with it, which a null pointer does not allow.
        if (!c.code) {
            EXPECT_NO_THROW(b.requireConnectionEnabled());
            continue;
        }
        try {
            b.requireConnectionEnabled();
            // ADD_FAILURE records the miss and carries on, where FAIL would return and skip the
            // remaining rows.
            ADD_FAILURE() << "expected " << c.code;
        } catch (const ControllerFailure& f) {
            EXPECT_EQ(f.codeText(), c.code);
            EXPECT_EQ(f.remedy(), c.remedy);
        }
    }
}

TEST(UniversalControlBasics, JsonLeavesAbsentFieldsOut) {
    // checkedAt is the one required key, and absent readings stay absent instead of turning into
    // false or null.
    const auto b = UniversalControlBasics::fromJson(json::parse(R"({"checkedAt":7})"));
    EXPECT_EQ(b, UniversalControlBasics(Date{7}));
    EXPECT_EQ(b.toJson(), json::parse(R"({"checkedAt":7})"));
    EXPECT_THROW(UniversalControlBasics::fromJson(json::parse(R"({"supported":true})")), DecodeError);
    EXPECT_THROW(UniversalControlBasics::fromJson(json::parse(R"({"checkedAt":7,"enabled":"yes"})")), DecodeError);
    const UniversalControlBasics full(Date{1}, true, false, true, false, "e");
    EXPECT_EQ(UniversalControlBasics::fromJson(full.toJson()), full);
}

}  // namespace
}  // namespace zd::core
