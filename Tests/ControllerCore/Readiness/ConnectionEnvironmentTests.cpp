/*
 * Checks how facts about the Mac, each true, false or unknown, become a verdict for one mode and a
 * report of twelve rows. For the verdict, ConnectionEnvironment tests conditions in a fixed order,
 * and the first unmet one decides whether the answer is a wait or a thrown failure.
 * ConnectionReport judges its rows side by side instead, so one problem does not hide another.
 * Both types must go through JSON without an unknown fact turning into false. The last test covers
 * the accessibility rules that supply failure codes to the verdict and wording to the report.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/AccessibilityReadiness.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"

namespace zd::core {
namespace {

using State = ConnectionCondition::State;

// The expected wording is written out here instead of being taken from the code under test, so a
// changed text makes a test fail.
const std::string sessionText = "等待 Mac 正常登录、解锁并回到本用户会话。";
const std::string discoveryText = "等待系统发现目标 iPad：解锁并靠近 Mac，或接上数据线并完成信任。";
const std::string wifiText = "等待 Mac 的 Wi-Fi 开启；通用控制需要 Wi-Fi。";
const std::string bluetoothText = "等待 Mac 的蓝牙开启；通用控制需要蓝牙。";
const std::string accessibilityUnknownText = "请重新检查；若刚修改过权限而状态仍未更新，请保存设置后重新打开助手。";
const std::string accessibilityDeniedText =
    "请在系统设置 → 隐私与安全性 → 辅助功能（部分系统称为“设备控制和数据访问”）中允许 Orvo 助手；若已经开启，"
    "请关闭后重新开启，再重新打开助手。";
const std::string accessibilityPassedText = "当前可以读取系统界面。连接时还会核验具体的键鼠控制结果。";
const std::string discoveryDefaultDetail = "此项只代表随航发现或连接，不用于否定通用控制可用性。";

// The outcome of readiness(for:) as one comparable value: "ready", "waiting:<text>" or the failure code.
std::string outcome(const ConnectionEnvironment& e, DriftMode mode) {
    // Waiting is a normal return value, while conditions that stop the attempt arrive as
    // exceptions; both are folded into one string so a table can hold either. Exceptions of other
    // types pass through and fail the test.
    try {
        const auto r = e.readiness(mode);
        return r.isReady() ? "ready" : "waiting:" + r.text();
    } catch (const ControllerFailure& f) {
        return f.codeText();
    }
}

// Sets only the session and leaves the other facts unknown. That is already enough for sleep mode,
// but mac mode still waits for discovery.
ConnectionEnvironment unlocked() {
    ConnectionEnvironment e(Date{100});
    e.sessionReady = true;
    return e;
}

// Holds just the facts that iPad mode insists on. Wi-Fi and Bluetooth stay unknown on purpose, so
// a row that changes one fact shows the effect of that fact alone.
ConnectionEnvironment readyForIPad() {
    auto e = unlocked();
    e.basics.supported = true;
    e.basics.enabled = true;
    e.accessibility = true;
    return e;
}

TEST(ConnectionEnvironment, ReadinessInItsOrder) {
    struct Case {
        const char* name;
        std::function<ConnectionEnvironment()> make;
        DriftMode mode;
        std::string expected;
    };
    // Returns a maker that calls base anew and then applies f, so no row sees changes made by
    // another. Both functions are captured by value because the returned lambda outlives this
    // call.
    const auto with = [](std::function<ConnectionEnvironment()> base, std::function<void(ConnectionEnvironment&)> f) {
        return [base, f] {
            auto e = base();
            f(e);
            return e;
        };
    };
    const auto empty = [] { return ConnectionEnvironment(Date{100}); };
    // Rows with two faults at once are what fix the order of the checks. Unknown is not treated
    // alike everywhere: an unknown Wi-Fi or Bluetooth state lets iPad mode go ahead, while unknown
    // accessibility or an unknown Universal Control switch stops it with a failure.
    const std::vector<Case> cases{
        // The session comes first, whatever the mode and the other facts.
        {"empty mac", empty, DriftMode::mac, "waiting:" + sessionText},
        {"empty ipad", empty, DriftMode::ipad, "waiting:" + sessionText},
        {"empty sleep", empty, DriftMode::sleep, "waiting:" + sessionText},
        {"session false, sleep", with(empty, [](auto& e) { e.sessionReady = false; }), DriftMode::sleep,
         "waiting:" + sessionText},
        {"session false, all else fine", with(readyForIPad, [](auto& e) { e.sessionReady = false; }), DriftMode::ipad,
         "waiting:" + sessionText},
        {"sleep ready whatever else", with(unlocked, [](auto& e) { e.basics.supported = false; }), DriftMode::sleep,
         "ready"},
        // Mac mode.
        {"connected but not discovered",
         with(unlocked,
              [](auto& e) {
                  // A live connection is enough by itself, even though the discovery reading
                  // contradicts it.
                  e.sidecarConnected = true;
                  e.sidecarDiscovered = false;
              }),
         DriftMode::mac, "ready"},
        {"discovered only", with(unlocked, [](auto& e) { e.sidecarDiscovered = true; }), DriftMode::mac, "ready"},
        {"sidecar facts absent", unlocked, DriftMode::mac, "waiting:" + discoveryText},
        {"sidecar facts false",
         with(unlocked,
              [](auto& e) {
                  // Two negative readings wait with the same text as two missing ones in the row
                  // before.
                  e.sidecarConnected = false;
                  e.sidecarDiscovered = false;
              }),
         DriftMode::mac, "waiting:" + discoveryText},
        // iPad mode: Universal Control, then accessibility, then Wi-Fi, then Bluetooth.
        {"wifi and bluetooth absent", readyForIPad, DriftMode::ipad, "ready"},
        {"uc unsupported before accessibility",
         with(readyForIPad,
              [](auto& e) {
                  // If accessibility were looked at first, this row would give
                  // ACCESSIBILITY_REQUIRED.
                  e.basics.supported = false;
                  e.accessibility = false;
              }),
         DriftMode::ipad, "UC_UNSUPPORTED"},
        {"uc disabled", with(readyForIPad, [](auto& e) { e.basics.enabled = false; }), DriftMode::ipad, "UC_DISABLED"},
        {"uc unknown", with(readyForIPad, [](auto& e) { e.basics.enabled = std::nullopt; }), DriftMode::ipad,
         "UC_BASICS_UNAVAILABLE"},
        {"accessibility denied", with(readyForIPad, [](auto& e) { e.accessibility = false; }), DriftMode::ipad,
         "ACCESSIBILITY_REQUIRED"},
        {"accessibility absent before wifi",
         with(readyForIPad,
              [](auto& e) {
                  // Not knowing the permission has its own code, separate from a denial, and it is
                  // a failure, not a wait. Had Wi-Fi been checked earlier, the outcome would be
                  // its waiting text.
                  e.accessibility = std::nullopt;
                  e.wifiOn = false;
              }),
         DriftMode::ipad, "ACCESSIBILITY_UNAVAILABLE"},
        {"wifi before bluetooth",
         with(readyForIPad,
              [](auto& e) {
                  // Both radios are off, yet only the Wi-Fi text may appear, since the verdict
                  // names one condition at a time.
                  e.wifiOn = false;
                  e.bluetoothOn = false;
              }),
         DriftMode::ipad, "waiting:" + wifiText},
        {"bluetooth off",
         with(readyForIPad,
              [](auto& e) {
                  e.wifiOn = true;
                  e.bluetoothOn = false;
              }),
         DriftMode::ipad, "waiting:" + bluetoothText},
        {"sidecar facts do not matter for ipad", with(readyForIPad, [](auto& e) { e.sidecarDiscovered = false; }),
         DriftMode::ipad, "ready"},
    };
    // Many rows expect the same text, so the name is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.make(), c.mode), c.expected) << c.name;
}

TEST(ConnectionReport, TwelveRowsOfAnEmptyEnvironment) {
    // With nothing observed, each row has to be unknown, so a missing fact is never shown as
    // passed or as a problem. The sequence of rows matters too: a later test reads rows 4 and 5 by
    // index.
    const ConnectionReport report{ConnectionEnvironment(Date{5})};
    struct Row {
        const char* id;
        const char* title;
        std::string detail;
    };
    const std::vector<Row> rows{
        {"session", "Mac 会话已解锁", "连接操作仅在本用户已登录、解锁的会话中进行。"},
        {"wifi", "Mac Wi-Fi", "无线随航及通用控制需要开启；有线随航另需数据线与信任。"},
        {"bluetooth", "Mac 蓝牙", "无线随航及通用控制需要开启；无法据此判断 iPad 端开关。"},
        {"uc", "通用控制支持与总开关", "推过边缘和自动重连是可选设置，不作为手动连接前提。"},
        {"accessibility", "控制器辅助功能权限", accessibilityUnknownText},
        {"discovery", "目标 iPad 的随航可用性", discoveryDefaultDetail},
        {"usb", "USB 枚举到 iPad", "检测到任何 iPad 也不能证明它是目标设备、已信任或当前使用 USB 随航。"},
        {"firewall", "防火墙未阻止所有传入连接", "阻止所有传入连接可能影响通用控制；不会自动更改安全设置。"},
        {"account", "两端 Apple 账户与双重认证", "请确认同一 Apple 账户并开启双重认证；本应用不读取账户凭证。"},
        {"ipad", "iPad 端准备状态",
         "请保持唤醒解锁，开启 Wi-Fi、蓝牙、接力及“光标和键盘”。本应用无法直接读取 iPad 锁屏状态。"},
        {"network", "接力、共享网络与 VPN",
         "无线使用需两端开启接力、关闭个人热点/互联网共享；VPN 须允许本地网络。靠近至约 1 米有助于排查。"},
        {"trust", "有线连接的允许与信任",
         "数据线直连后，在两端完成“允许配件”和“信任此电脑”；充电成功不代表数据连接可用。"},
    };
    // An ASSERT, not an EXPECT, because the loop below indexes both lists and would run past the
    // end of a shorter report.
    ASSERT_EQ(report.conditions.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = report.conditions[i];
        EXPECT_EQ(c.id, rows[i].id);
        EXPECT_EQ(c.title, rows[i].title) << c.id;
        EXPECT_EQ(c.state, State::unknown) << c.id;
        EXPECT_EQ(c.detail, rows[i].detail) << c.id;
    }
    // The report keeps the environment it was built from, next to the rows derived from it.
    EXPECT_EQ(report.environment, ConnectionEnvironment(Date{5}));
}

// Looks a row up by id, so these checks do not depend on its position. Several cases expect
// unknown, which is also the fallback returned here; ADD_FAILURE is therefore what exposes a
// missing row.
State stateOf(const ConnectionReport& r, const std::string& id) {
    for (const auto& c : r.conditions)
        if (c.id == id) return c.state;
    ADD_FAILURE() << "no row " << id;
    return State::unknown;
}

TEST(ConnectionReport, RowStatesForPresentAbsentAndContradictoryFacts) {
    struct Case {
        const char* row;
        std::function<void(ConnectionEnvironment&)> set;
        State expected;
    };
    using E = ConnectionEnvironment;
    // For uc, one false settles the row as attention even if the other fact is unknown or true,
    // and passing needs both to be true. For discovery, a missing connection proves nothing:
    // sidecarConnected set to false alone leaves the row unknown, and the discovery reading then
    // decides. The firewall row is inverted, since a true firewallBlocksAll is the bad case.
    const std::vector<Case> cases{
        {"session", [](E& e) { e.sessionReady = true; }, State::passed},
        {"session", [](E& e) { e.sessionReady = false; }, State::attention},
        {"wifi", [](E& e) { e.wifiOn = true; }, State::passed},
        {"wifi", [](E& e) { e.wifiOn = false; }, State::attention},
        {"bluetooth", [](E& e) { e.bluetoothOn = false; }, State::attention},
        {"uc", [](E& e) { e.basics.supported = e.basics.enabled = true; }, State::passed},
        {"uc", [](E& e) { e.basics.supported = true; }, State::unknown},
        {"uc", [](E& e) { e.basics.enabled = false; }, State::attention},
        {"uc", [](E& e) { e.basics.supported = false, e.basics.enabled = true; }, State::attention},
        {"accessibility", [](E& e) { e.accessibility = true; }, State::passed},
        {"accessibility", [](E& e) { e.accessibility = false; }, State::attention},
        // Connected wins over a discovery reading that says otherwise.
        {"discovery", [](E& e) { e.sidecarConnected = true, e.sidecarDiscovered = false; }, State::passed},
        {"discovery", [](E& e) { e.sidecarConnected = false; }, State::unknown},
        {"discovery", [](E& e) { e.sidecarConnected = false, e.sidecarDiscovered = true; }, State::passed},
        {"discovery", [](E& e) { e.sidecarDiscovered = false; }, State::attention},
        {"usb", [](E& e) { e.usbIPadPresent = true; }, State::passed},
        {"usb", [](E& e) { e.usbIPadPresent = false; }, State::attention},
        {"firewall", [](E& e) { e.firewallBlocksAll = true; }, State::attention},
        {"firewall", [](E& e) { e.firewallBlocksAll = false; }, State::passed},
        // What the Mac cannot read stays unknown whatever is known.
        {"account", [](E& e) { e.sessionReady = e.wifiOn = e.bluetoothOn = true; }, State::unknown},
        {"ipad", [](E& e) { e.sidecarConnected = true; }, State::unknown},
        {"network", [](E& e) { e.wifiOn = true; }, State::unknown},
        {"trust", [](E& e) { e.usbIPadPresent = true; }, State::unknown},
    };
    for (const auto& c : cases) {
        // A fresh environment for each case, so the resulting state comes only from the facts that
        // case sets.
        ConnectionEnvironment e(Date{1});
        c.set(e);
        const ConnectionReport r(e);
        EXPECT_EQ(stateOf(r, c.row), c.expected) << c.row;
        // Rows are not added or dropped as facts change; only their contents differ.
        EXPECT_EQ(r.conditions.size(), 12u);
    }
}

TEST(ConnectionReport, DetailsFollowAccessibilityAndTheDiscoveryError) {
    ConnectionEnvironment e(Date{1});
    e.accessibility = true;
    // Index 4 is the accessibility row and index 5 the discovery row, in the order fixed by the
    // twelve-row test.
    EXPECT_EQ(ConnectionReport(e).conditions[4].detail, accessibilityPassedText);
    e.accessibility = false;
    EXPECT_EQ(ConnectionReport(e).conditions[4].detail, accessibilityDeniedText);
    e.sidecarConnected = true;
    e.discoveryError = "无法读取随航设备";
    const ConnectionReport r(e);
    // State and detail are decided separately: the connection makes the row pass, while the error
    // text still replaces the default detail.
    EXPECT_EQ(r.conditions[5].state, State::passed);
    EXPECT_EQ(r.conditions[5].detail, "无法读取随航设备");
}

TEST(ConnectionEnvironment, JsonLeavesAbsentFactsOut) {
    const ConnectionEnvironment empty(Date{7});
    // Unknown facts leave no key behind, neither at the top level nor inside basics, so the two
    // times are the only values written.
    EXPECT_EQ(empty.toJson(), json::parse(R"({"checkedAt":7,"basics":{"checkedAt":7}})"));
    EXPECT_EQ(ConnectionEnvironment::fromJson(empty.toJson()), empty);

    // Neighbouring facts get opposite values, so a field read from its neighbour's key would be
    // noticed.
    ConnectionEnvironment full(Date{8});
    full.sessionReady = true;
    full.wifiOn = false;
    full.bluetoothOn = true;
    full.sidecarDiscovered = false;
    full.sidecarConnected = true;
    full.accessibility = false;
    // The basics carry their own time, 6 against the outer 8, and one member left unknown, so the
    // round trip also covers a gap inside the nested record.
    full.basics = UniversalControlBasics(Date{6}, true, false, true, std::nullopt, "e");
    full.usbIPadPresent = true;
    full.firewallBlocksAll = false;
    full.discoveryError = "错误";
    // Goes through printed text and the parser, not only the in-memory JSON value.
    EXPECT_EQ(ConnectionEnvironment::fromJson(json::parse(json::dumpPretty(full.toJson()))), full);

    // Both checkedAt and basics are required. An optional fact of the wrong type is an error and
    // is not quietly read as unknown.
    for (const char* bad : {R"({"basics":{"checkedAt":7}})", R"({"checkedAt":7})",
                            R"({"checkedAt":7,"basics":{"checkedAt":7},"wifiOn":"yes"})",
                            R"({"checkedAt":"7","basics":{"checkedAt":7}})"})
        EXPECT_THROW(ConnectionEnvironment::fromJson(json::parse(bad)), DecodeError) << bad;
    // An explicit null is accepted and means unknown, although writing leaves the key out.
    EXPECT_EQ(ConnectionEnvironment::fromJson(json::parse(R"({"checkedAt":7,"basics":{"checkedAt":7},"wifiOn":null})")),
              empty);
}

TEST(ConnectionReport, JsonKeepsTheRowsItHolds) {
    ConnectionEnvironment e(Date{3});
    e.wifiOn = true;
    ConnectionReport report(e);
    // The constructor builds twelve rows with the current wording. Cutting the list to two and
    // changing one text makes a report that could not be rebuilt from its environment.
    report.conditions.resize(2);
    report.conditions[1].detail = "旧版本的说明";
    const auto j = report.toJson();
    EXPECT_EQ(j["conditions"][0], json::parse(R"({"id":"session","title":"Mac 会话已解锁","state":"unknown",
        "detail":"连接操作仅在本用户已登录、解锁的会话中进行。"})"));
    // This state was derived when the report was constructed with wifiOn set to true.
    EXPECT_EQ(j["conditions"][1]["state"], "passed");
    // If reading recomputed the rows, twreplacing the stored ones, twelve rows with the current
    // wording would come back and this would fail.
    EXPECT_EQ(ConnectionReport::fromJson(j), report);

    // The environment and the conditions are both required, state names are case-sensitive, and a
    // row without its detail is refused.
    for (const char* bad : {R"({"environment":{"checkedAt":1,"basics":{"checkedAt":1}}})", R"({"conditions":[]})",
                            R"({"environment":{"checkedAt":1,"basics":{"checkedAt":1}},
                                "conditions":[{"id":"a","title":"b","state":"Passed","detail":"d"}]})",
                            R"({"environment":{"checkedAt":1,"basics":{"checkedAt":1}},
                                "conditions":[{"id":"a","title":"b","state":"passed"}]})"})
        EXPECT_THROW(ConnectionReport::fromJson(json::parse(bad)), DecodeError) << bad;
}

TEST(AccessibilityReadiness, StatesTextsAndFailures) {
    using A = AccessibilityReadiness;
    struct Probe {
        bool trusted;
        std::int32_t code;
        A expected;
    };
    // Neither input decides alone. Code 0 gives available even with trusted false, -25212 gives
    // available only together with trusted, and -25211 asks for the permission although trusted is
    // true.
    for (const auto& p : std::vector<Probe>{{false, 0, A::available},
                                            {false, -25212, A::unavailable},
                                            {true, -25212, A::available},
                                            {true, -25211, A::permissionRequired},
                                            {true, -25204, A::unavailable}})
        EXPECT_EQ(accessibility::readiness(p.trusted, p.code), p.expected) << p.trusted << " " << p.code;

    // Converting to a state and back must return the same value for true, false and unknown, so
    // the three states may not collapse into two.
    for (const std::optional<bool> o : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()})
        EXPECT_EQ(accessibility::observation(accessibility::readiness(o)), o);

    EXPECT_NO_THROW(accessibility::requireAvailable(A::available));
    for (const auto& [state, code] : std::vector<std::pair<A, std::string>>{
             {A::permissionRequired, "ACCESSIBILITY_REQUIRED"}, {A::unavailable, "ACCESSIBILITY_UNAVAILABLE"}}) {
        try {
            // The ADD_FAILURE after this call is reached only when nothing was thrown, which would
            // otherwise go unnoticed.
            accessibility::requireAvailable(state);
            ADD_FAILURE() << code;
        } catch (const ControllerFailure& f) {
            EXPECT_EQ(f.codeText(), code);
            // The failure reuses the title and detail of the state, so an error and a status
            // display say the same thing.
            EXPECT_EQ(f.message(), accessibility::title(state));
            EXPECT_EQ(f.remedy(), accessibility::detail(state));
        }
    }
    // The comparisons above only show that texts agree with each other; these lines fix the actual
    // wording.
    EXPECT_EQ(accessibility::title(A::permissionRequired), "需要开启辅助功能");
    EXPECT_EQ(accessibility::detail(A::permissionRequired), accessibilityDeniedText);
    EXPECT_EQ(accessibility::title(A::unavailable), "暂时无法确认辅助功能状态");
    EXPECT_EQ(accessibility::title(A::available), "辅助功能检查通过");
}

}  // namespace
}  // namespace zd::core
