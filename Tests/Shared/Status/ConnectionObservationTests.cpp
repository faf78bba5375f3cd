/*
 * Checks how a Mac's report of its Sidecar and Universal Control links becomes the one summary
 * shown to a user. A report carries its own age; classification adds the time elapsed since and
 * gives up on anything stale or not a proper number. Before that, scoping narrows a report to one
 * iPad by its identifier, turning links that cannot be tied to it into unknown or disconnected.
 * The rest covers titles, the JSON form and raw names.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Shared/Status/ConnectionObservation.hpp"

namespace zd::shared {
namespace {

using Obs = ConnectionObservation;
using L = Obs::Link;
using P = Obs::MacPreparation;
using O = ObservedConnection;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The same identifier as kLower in the other case; the two must count as one target, while kOther
// matches neither.
constexpr const char* kUpper = "6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr const char* kLower = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kOther = "11111111-2222-4333-8444-555555555555";

// Well-formed identifiers that differ in their last twelve digits: 99 gives a last group of
// 000000000099. The buffer takes 36 characters and the terminator.
std::string uuid(int i) {
    char buf[37];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
    return buf;
}

// The change runs on the finished observation, so it can also override what the other arguments
// set. Left alone, they give a fresh report of a disconnected Sidecar.
Obs with(std::function<void(Obs&)> change, L sidecar = L::disconnected, bool layout = false, double age = 0) {
    Obs o = Obs::make(sidecar, layout, age);
    change(o);
    return o;
}

// Being connected refers to Sidecar, with or without its layout. Control of the iPad by the Mac's
// keyboard and mouse does not count, even when confirmed.
TEST(ObservedConnection, TitlesAndConnected) {
    const std::vector<std::tuple<O, const char*, bool>> cases{
        {O::checking, "正在确认连接", false},
        {O::unknown, "暂时无法确认连接", false},
        {O::disconnected, "未连接随航", false},
        {O::sidecar, "随航已连接", true},
        {O::incomplete, "随航已连接，布局待恢复", true},
        {O::needsMacSetup, "等待 Mac 完成设置", false},
        {O::macWorking, "等待 Mac 完成当前操作", false},
        {O::iPadControl, "Mac 键鼠已连接 iPad", false},
        {O::iPadControlUnconfirmed, "Mac 键鼠可能仍连接 iPad", false},
    };
    for (const auto& [summary, text, isConnected] : cases) {
        EXPECT_EQ(title(summary), text);
        EXPECT_EQ(connected(summary), isConnected);
    }
}

TEST(ObservedConnection, Classification) {
    // Gives Universal Control an age of its own, apart from the age of the whole report, which
    // stays 0.
    const auto uc = [](double universalAge) {
        return [=](Obs& o) {
            o.universal = L::connected;
            o.universalAge = universalAge;
        };
    };
    // Elapsed time is added to the age: 14.9 + 0.2 = 15.1 is stale. For Universal Control, 10 +
    // 4.9 = 14.9 is still confirmed and 10 + 5 = 15 no longer is. A bad age of the report makes
    // everything unknown, but a bad universalAge merely discards that link, leaving disconnected.
    // A connected Sidecar outranks a Mac that needs setup, and an unknown one hides Universal
    // Control but not a Mac at work.
    const std::vector<std::tuple<const char*, std::optional<Obs>, double, O>> cases{
        {"none", std::nullopt, 0, O::unknown},
        {"fresh at 14.9", with([](Obs&) {}, L::disconnected, false, 14.9), 0, O::disconnected},
        {"stale at 15.1", with([](Obs&) {}, L::disconnected, false, 14.9), 0.2, O::unknown},
        {"negative age", with([](Obs&) {}, L::connected, true, -1), 0, O::unknown},
        {"NaN age", with([](Obs&) {}, L::connected, true, kNaN), 0, O::unknown},
        {"infinite age", with([](Obs&) {}, L::connected, true, kInf), 0, O::unknown},
        {"negative elapsed", with([](Obs&) {}, L::connected, true), -0.1, O::unknown},
        {"NaN elapsed", with([](Obs&) {}, L::connected, true), kNaN, O::unknown},
        {"sidecar", with([](Obs&) {}, L::connected, true), 0, O::sidecar},
        {"sidecar over setup", with([](Obs& o) { o.macPreparation = P::needsSetup; }, L::connected), 0, O::incomplete},
        {"UC 4.9", with(uc(10)), 4.9, O::iPadControl},
        {"UC 5", with(uc(10)), 5, O::iPadControlUnconfirmed},
        {"UC NaN age", with(uc(kNaN)), 0, O::disconnected},
        {"UC negative age", with(uc(-1)), 0, O::disconnected},
        {"UC with Sidecar unknown", with(uc(1), L::unknown), 0, O::unknown},
        {"UC without age", with([](Obs& o) {
             // A link without an age cannot be judged for freshness and is ignored, so the Sidecar
             // state decides.
             o.universal = L::connected;
             o.macPreparation = P::configured;
         }),
         0, O::disconnected},
        {"needs setup", with([](Obs& o) { o.macPreparation = P::needsSetup; }), 0, O::needsMacSetup},
        {"working", with([](Obs& o) { o.macPreparation = P::working; }, L::unknown), 0, O::macWorking},
        {"unknown", with([](Obs&) {}, L::unknown), 0, O::unknown},
    };
    for (const auto& [what, observation, elapsed, expected] : cases)
        EXPECT_EQ(observedConnection(observation, elapsed), expected) << what;
}

TEST(ConnectionObservation, Scoped) {
    // A connected report with its layout ready that names kUpper for Universal Control. Rows vary
    // the list of connected targets and the target the layout belongs to.
    const auto list = [](std::vector<std::string> ids, std::optional<std::string> sidecarTarget = kUpper) {
        return with(
            [=](Obs& o) {
                o.connectedTargetIDs = ids;
                o.sidecarTargetID = sidecarTarget;
                o.universal = L::connected;
                o.universalTargetID = kUpper;
            },
            L::connected, true, 3);
    };
    std::vector<std::string> twelve, thirteen;
    // Eleven strangers come first and the target last, in lower case, so a match has to search the
    // whole list and ignore case.
    for (int i = 0; i < 11; ++i) twelve.push_back(uuid(i));
    twelve.push_back(kLower);
    thirteen = twelve;
    // The target is still in the list at thirteen entries, yet the list is then rejected as a
    // whole and Sidecar becomes unknown.
    thirteen.push_back(uuid(99));

    // (observation, target) -> (universal, sidecar, layoutReady)
    const std::vector<std::tuple<const char*, Obs, std::optional<std::string>, std::optional<L>, L, bool>> cases{
        {"no target", list({kUpper}), std::nullopt, L::unknown, L::unknown, false},
        {"malformed target", list({kUpper}), "ipad", L::unknown, L::unknown, false},
        {"listed", list({kUpper}), kUpper, L::connected, L::connected, true},
        {"listed other case", list({kLower}), kUpper, L::connected, L::connected, true},
        {"twelve", list(twelve), kUpper, L::connected, L::connected, true},
        {"thirteen", list(thirteen), kUpper, L::connected, L::unknown, false},
        {"malformed entry", list({kUpper, "x"}), kUpper, L::connected, L::unknown, false},
        {"layout for another", list({kUpper, kOther}, kOther), kUpper, L::connected, L::connected, false},
        {"layout unnamed", list({kUpper}, std::nullopt), kUpper, L::connected, L::connected, false},
        {"empty list", list({}), kUpper, L::connected, L::disconnected, false},
        {"not listed", list({kOther}), kUpper, L::connected, L::disconnected, false},
        {"universal for another", list({kUpper}), kOther, L::unknown, L::disconnected, false},
        {"no list", with([](Obs&) {}, L::connected, true), kUpper, L::unknown, L::unknown, false},
    };
    // A list that is absent, too long or has a malformed entry proves nothing and gives unknown; a
    // proper list without the target gives disconnected. The layout counts as ready when the
    // target is listed and sidecarTargetID names it too.
    for (const auto& [what, observation, target, universal, sidecar, layout] : cases) {
        const Obs s = observation.scoped(target);
        EXPECT_EQ(s.universal, universal) << what;
        EXPECT_EQ(s.sidecar, sidecar) << what;
        EXPECT_EQ(s.layoutReady, layout) << what;
        // Everything else is copied unchanged.
        Obs rest = s;
        // Puts the three scoped fields back, so the comparison fails if any other field was
        // altered, including one added later that equality covers.
        rest.universal = observation.universal;
        rest.sidecar = observation.sidecar;
        rest.layoutReady = observation.layoutReady;
        EXPECT_EQ(rest, observation) << what;
    }
    // Universal stays absent when the reading concerns the target.
    const Obs absent = with([](Obs& o) { o.universalTargetID = kUpper; });
    // In the "no list" row Universal Control was absent as well but became unknown, because
    // nothing tied the reading to the target. Here the target is named, so absence is itself the
    // answer.
    EXPECT_EQ(absent.scoped(std::string(kLower)).universal, std::nullopt);
}

// A list, when there is one, is judged by whether it is empty: "x" is no identifier and the
// Sidecar link says disconnected, yet the Mac counts as active.
TEST(ConnectionObservation, MacSidecarActive) {
    EXPECT_TRUE(Obs::make(L::connected, false, 0).macSidecarActive());
    EXPECT_FALSE(Obs::make(L::unknown, false, 0).macSidecarActive());
    EXPECT_FALSE(with([](Obs& o) { o.connectedTargetIDs = std::vector<std::string>{}; }).macSidecarActive());
    EXPECT_TRUE(with([](Obs& o) { o.connectedTargetIDs = std::vector<std::string>{"x"}; }).macSidecarActive());
}

TEST(ConnectionObservation, JsonForm) {
    const Obs minimal = Obs::make(L::disconnected, false, 1.5);
    // Optional fields without a value are left out rather than written as null.
    EXPECT_EQ(minimal.toJson(), Json::parse(R"({"sidecar":"disconnected","layoutReady":false,"age":1.5})"));
    const Obs full = with(
        [](Obs& o) {
            o.macPreparation = P::configured;
            o.universal = L::connected;
            o.universalTargetID = kUpper;
            o.universalAge = 2.25;
            o.sidecarTargetID = kLower;
            o.connectedTargetIDs = std::vector<std::string>{kLower};
        },
        L::connected, true, 0.5);
    EXPECT_EQ(Obs::fromJson(full.toJson()), full);
    // Reading is more lenient: null means absent, the unknown key "x" is ignored and a whole
    // number is a valid age.
    EXPECT_EQ(Obs::fromJson(Json::parse(R"({"sidecar":"unknown","layoutReady":true,"age":0,"universal":null,"x":1})")),
              Obs::make(L::unknown, true, 0));
    // The three basic fields are required, names must match in case, and a wrong type inside the
    // list fails the whole record.
    for (const char* bad : {R"({"sidecar":"Connected","layoutReady":true,"age":0})", R"({"layoutReady":true,"age":0})",
                            R"({"sidecar":"unknown","age":0})", R"({"sidecar":"unknown","layoutReady":true})",
                            R"({"sidecar":"unknown","layoutReady":true,"age":"0"})",
                            R"({"sidecar":"unknown","layoutReady":true,"age":0,"macPreparation":"ready"})",
                            R"({"sidecar":"unknown","layoutReady":true,"age":0,"connectedTargetIDs":[1]})"})
        EXPECT_THROW(Obs::fromJson(Json::parse(bad)), DecodeError) << bad;
    // JSON has no form for these numbers, so encoding throws instead of writing something the
    // other side cannot read.
    for (double bad : {kNaN, kInf}) {
        EXPECT_THROW(Obs::make(L::connected, true, bad).toJson(), EncodeError);
        EXPECT_THROW(with([&](Obs& o) { o.universalAge = bad; }).toJson(), EncodeError);
    }
    EXPECT_EQ(connectionLinkFromRaw("connected"), L::connected);
    EXPECT_FALSE(connectionLinkFromRaw("CONNECTED"));
    EXPECT_EQ(macPreparationFromRaw("needsSetup"), P::needsSetup);
    EXPECT_EQ(rawValue(P::working), "working");
    EXPECT_FALSE(macPreparationFromRaw("needssetup"));
}

}  // namespace
}  // namespace zd::shared
