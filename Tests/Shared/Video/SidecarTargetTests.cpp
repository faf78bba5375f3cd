/*
 * Pins down which iPad targets are accepted, singly and as a list, and how a lookup turns a list
 * and a reason text into one kind. Decoding from JSON checks only the shape of the object, while
 * valid and validList judge the contents. The lookup looks at the reason first and at the list
 * after it.
 */
#include <gtest/gtest.h>

#include "Shared/Video/SidecarTarget.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {
namespace {

std::string repeatTarget(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Each call draws a fresh random id, so targets built here can share a list without counting as
// duplicates.
SidecarTarget target(std::string name = "iPad") { return SidecarTarget{Uuid::random().string(), std::move(name)}; }

TEST(SidecarTarget, ValidityTable) {
    const std::string id = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
    struct Case {
        std::string id, name;
        bool valid;
    };
    // The name limit is 200 bytes of UTF-8, not characters: "我" takes 3 bytes, so 66 of them make
    // 198 and pass, while 67 make 201 and fail. An id needs hex digits with hyphens in the usual
    // places and no braces. Control characters and invisible format characters spoil a name, but
    // an ordinary space does not.
    const std::vector<Case> cases{
        {id, "iPad", true},
        {"{" + id + "}", "iPad", false},
        {"a0b1c2d3e4f546078899aabbccddeeff", "iPad", false},
        {"a0b1c2d3-e4f54-607-8899-aabbccddeeff", "iPad", false},
        {"a0b1c2d3-e4f5-4607-8899-aabbccddeefg", "iPad", false},
        {id, "", false},
        {id, repeatTarget("a", 200), true},
        {id, repeatTarget("a", 201), false},
        {id, repeatTarget("我", 66), true},
        {id, repeatTarget("我", 67), false},
        {id, "my\tiPad", false},
        {id, "my\niPad", false},
        {id, "my\u200BiPad", false},
        {id, "my\u200EiPad", false},
        {id, "my\u0085iPad", false},
        {id, "我的 iPad", true},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ((SidecarTarget{cases[i].id, cases[i].name}.valid()), cases[i].valid) << i;
}

TEST(SidecarTarget, ListLimitsAndUuidDistinctness) {
    std::vector<SidecarTarget> twelve;
    for (int i = 0; i < 12; ++i) twelve.push_back(target());
    EXPECT_TRUE(SidecarTarget::validList(twelve));
    auto thirteen = twelve;
    thirteen.push_back(target());
    EXPECT_FALSE(SidecarTarget::validList(thirteen));
    EXPECT_TRUE(SidecarTarget::validList({}));

    const SidecarTarget upper{"A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", "one"};
    const SidecarTarget lower{"a0b1c2d3-e4f5-4607-8899-aabbccddeeff", "two"};
    // Ids are compared without regard to case, so these two are the same device even though their
    // names differ.
    EXPECT_FALSE(SidecarTarget::validList({upper, lower}));
    EXPECT_FALSE(SidecarTarget::validList({upper, SidecarTarget{Uuid::random().string(), ""}}));
}

TEST(SidecarTarget, JsonNeedsBothStringKeys) {
    // Unknown keys are ignored, and "x" decodes although it is no UUID, so callers must still ask
    // valid().
    const auto t = SidecarTarget::fromJson(json::parse(R"({"id":"x","name":"y","extra":1})"));
    EXPECT_EQ(t, (SidecarTarget{"x", "y"}));
    EXPECT_EQ(SidecarTarget::fromJson(t.toJson()), t);
    EXPECT_THROW(SidecarTarget::fromJson(json::parse(R"({"id":"x"})")), DecodeError);
    EXPECT_THROW(SidecarTarget::fromJson(json::parse(R"({"id":"x","name":3})")), DecodeError);
}

TEST(SidecarTargetLookup, ClassifiesReasonThenList) {
    using K = SidecarTargetLookup::Kind;
    const std::vector<SidecarTarget> good{target("a"), target("b")};
    const std::vector<SidecarTarget> bad{target("")};
    struct Case {
        std::optional<std::vector<SidecarTarget>> list;
        std::string reason;
        K kind;
    };
    // A reason outranks even a good list. Its match is case-sensitive, and a text with no kind of
    // its own becomes unavailable. An absent list is unavailable, whereas a present list with no
    // entries is available.
    const std::vector<Case> cases{
        {good, "ACCOUNT_MISMATCH", K::accountMismatch},
        {good, "INVALID_TARGET_LIST", K::invalid},
        {good, "account_mismatch", K::unavailable},
        {good, "TARGET_LIST_UNAVAILABLE", K::unavailable},
        {std::nullopt, "", K::unavailable},
        {std::vector<SidecarTarget>{}, "", K::available},
        {good, "", K::available},
        {bad, "", K::invalid},
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(SidecarTargetLookup(cases[i].list, cases[i].reason).kind(), cases[i].kind) << i;

    const SidecarTargetLookup empty(std::vector<SidecarTarget>{}, "");
    EXPECT_FALSE(empty.failureNotice().has_value());
    EXPECT_EQ(SidecarTargetLookup(good, "").targets(), good);
    EXPECT_EQ(SidecarTargetLookup::of(K::invalid).failureNotice(),
              "Mac 返回的 iPad 列表无法识别。请更新或重新打开这台 Mac 的 Orvo 助手，再刷新；已有配对保持。");
    EXPECT_NE(SidecarTargetLookup::of(K::unavailable).failureNotice(), SidecarTargetLookup::of(K::accountMismatch).failureNotice());
}

}  // namespace
}  // namespace zd::shared
