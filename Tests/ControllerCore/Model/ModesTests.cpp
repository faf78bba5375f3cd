/*
 * Pins the strings, JSON forms and equality of the small model types. A mode's raw string serves
 * both as its JSON form and as its lookup key, so it is checked in both directions, while titles
 * are only produced for display. The phase, device, display and wake tests then fix what counts as
 * equal, which fields a record may lack and which text is shown. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "ControllerCore/Model/Modes.hpp"

namespace zd::core {
namespace {

TEST(Modes, RawValuesTitlesAndOrder) {
    // Sequence counts here as well as membership, so swapping two modes breaks the comparison.
    EXPECT_EQ(allDriftModes, (std::array{DriftMode::mac, DriftMode::ipad, DriftMode::sleep}));
    const std::vector<std::tuple<DriftMode, const char*, const char*>> modes{
        {DriftMode::mac, "mac", "Mac 模式"}, {DriftMode::ipad, "ipad", "iPad 模式"}, {DriftMode::sleep, "sleep", "收起设备"}};
    for (const auto& [mode, raw, text] : modes) {
        EXPECT_EQ(rawValue(mode), raw);
        EXPECT_EQ(title(mode), text);
        EXPECT_EQ(driftModeFromRaw(raw), mode);
        EXPECT_EQ(json::encode(mode), Json(raw));
        EXPECT_EQ(json::decode<DriftMode>(Json(raw)), mode);
    }
    const std::vector<std::tuple<LinkState, const char*, const char*>> links{
        {LinkState::connected, "connected", "已连接"},
        {LinkState::disconnected, "disconnected", "未连接"},
        {LinkState::unknown, "unknown", "待检查"}};
    for (const auto& [link, raw, text] : links) {
        EXPECT_EQ(rawValue(link), raw);
        EXPECT_EQ(title(link), text);
        EXPECT_EQ(json::decode<LinkState>(Json(raw)), link);
    }
}

TEST(Modes, RawValuesAreCaseSensitive) {
    // The lookup neither trims nor folds case: " mac" with its leading space is refused just as
    // "Mac" is.
    for (const char* bad : {"Mac", "IPAD", "", "Sleep", " mac"}) {
        EXPECT_FALSE(driftModeFromRaw(bad).has_value()) << bad;
        EXPECT_THROW(json::decode<DriftMode>(Json(bad)), DecodeError) << bad;
    }
    EXPECT_THROW(json::decode<LinkState>(Json("Connected")), DecodeError);
    // A value of the wrong JSON type has to raise the same DecodeError as an unknown string, so
    // one catch covers both.
    EXPECT_THROW(json::decode<DriftMode>(Json(1)), DecodeError);
}

TEST(Phase, TitlesForEveryPhase) {
    // Switching to mac or ipad puts the mode's title after 正在切换到, but sleep has wording of its
    // own, without 切换到. The ready titles do follow one pattern for the three modes: 收起设备 plus 已核验
    // gives 收起设备已核验.
    const std::vector<std::pair<Phase, const char*>> cases{
        {Phase::switching(DriftMode::mac), "正在切换到Mac 模式"},
        {Phase::switching(DriftMode::ipad), "正在切换到iPad 模式"},
        {Phase::switching(DriftMode::sleep), "正在收起设备"},
        {Phase::ready(DriftMode::mac), "Mac 模式已核验"},
        {Phase::ready(DriftMode::ipad), "iPad 模式已核验"},
        {Phase::ready(DriftMode::sleep), "收起设备已核验"},
        {Phase::idle(), "准备就绪"},
        {Phase::sleepRequested(), "已发送睡眠请求"},
        {Phase::sleeping(), "已收到系统睡眠通知"},
        {Phase::failed(), "需要处理"},
    };
    for (const auto& [phase, text] : cases) EXPECT_EQ(phase.title(), text);
}

TEST(Phase, EqualityComparesCaseAndMode) {
    EXPECT_NE(Phase::switching(DriftMode::mac), Phase::switching(DriftMode::ipad));
    // Both sides carry the mac mode, so only the difference in case can make them unequal.
    EXPECT_NE(Phase::ready(DriftMode::mac), Phase::switching(DriftMode::mac));
    EXPECT_EQ(Phase::idle(), Phase::idle());
    EXPECT_EQ(Phase::ready(DriftMode::ipad), Phase::ready(DriftMode::ipad));
    EXPECT_NE(Phase::sleeping(), Phase::sleepRequested());
}

TEST(Device, JsonRequiresBothKeys) {
    const Device d{"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", "我的 iPad"};
    EXPECT_EQ(Device::fromJson(d.toJson()), d);
    EXPECT_THROW(Device::fromJson(json::parse(R"({"id":"x"})")), DecodeError);
    // The id matches and the name does not: equality covers the whole record, not its identity
    // alone.
    EXPECT_NE(d, (Device{d.id, "其他"}));
}

TEST(DisplayRecord, AbsentUuidIsLeftOutAndDiffersFromEmpty) {
    const DisplayRecord absent{"1", "内建", "builtin", std::nullopt};
    const DisplayRecord empty{"1", "内建", "builtin", ""};
    EXPECT_NE(absent, empty);
    // An absent uuid drops the key altogether instead of writing a null, and reading the result
    // back gives an absent uuid again.
    EXPECT_FALSE(absent.toJson().contains("uuid"));
    EXPECT_EQ(DisplayRecord::fromJson(absent.toJson()), absent);
    EXPECT_EQ(DisplayRecord::fromJson(empty.toJson()), empty);
    // The uuid may be missing, as the round trip above shows, so what makes this input fail is the
    // missing third field.
    EXPECT_THROW(DisplayRecord::fromJson(json::parse(R"({"id":"1","name":"n"})")), DecodeError);
}

TEST(WakeReadiness, CasesAndText) {
    EXPECT_TRUE(WakeReadiness::ready().isReady());
    const auto w = WakeReadiness::waiting("请先登录");
    EXPECT_TRUE(w.isWaiting());
    EXPECT_EQ(w.text(), "请先登录");
    EXPECT_NE(w, WakeReadiness::ready());
}

}  // namespace
}  // namespace zd::core
