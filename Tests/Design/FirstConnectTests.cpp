/*
 * Checks the data behind the first-connect steps and the rounding used for motion values. Nodes
 * are built directly or from QML values, compared field by field, and joined into one spoken
 * summary. The transition identifiers and the summary wording are pinned as literal text, so
 * changing either breaks a test here.
 */
#include <gtest/gtest.h>

#include <QVariantMap>

#include <cmath>
#include <limits>
#include <vector>

#include "Design/OrvoFirstConnect.hpp"
#include "Design/OrvoMotion.hpp"

namespace zd {
namespace {

using Node = OrvoFirstConnectNodeItem;
namespace P = OrvoFirstConnectNodePhase;

TEST(OrvoFirstConnectAccessibility, SummaryValue) {
    struct Case {
        std::vector<Node> nodes;
        QString value;
    };
    // A node gives its title and a phase label, and nodes are joined with "；". The status follows
    // after "，" for the current and failed phases. For complete and pending it is left out, so
    // "已完成" and "稍后" do not appear.
    const std::vector<Case> cases{
        {{}, ""},
        {{{"a", "配对", P::Current, ""}}, "配对进行中"},
        {{{"a", "配对", P::Current, "等待确认"}}, "配对进行中，等待确认"},
        {{{"a", "配对", P::Failed, "超时"}}, "配对失败，超时"},
        {{{"a", "配对", P::Complete, "已完成"}}, "配对完成"},
        {{{"a", "配对", P::Pending, "稍后"}}, "配对未开始"},
        // A status of spaces is not empty.
        {{{"a", "配对", P::Current, " "}}, "配对进行中， "},
        {{{"a", "T1", P::Current, "S1"}, {"b", "T2", P::Pending, ""}}, "T1进行中，S1；T2未开始"},
        {{{"a", "一", P::Complete, ""}, {"b", "二", P::Failed, ""}, {"c", "三", P::Pending, ""}}, "一完成；二失败；三未开始"},
    };
    for (const auto& c : cases) {
        // The cases hold a std::vector while value() takes a QList, hence the copy through
        // iterators.
        EXPECT_EQ(OrvoFirstConnectAccessibility::value(QList<Node>(c.nodes.begin(), c.nodes.end())), c.value)
            << c.value.toStdString();
    }
}

TEST(OrvoFirstConnectNodeItem, EqualOnlyWhenAllFourFieldsAre) {
    const Node base{"a", "配对", P::Current, "等待"};
    EXPECT_EQ(base, Node("a", "配对", P::Current, "等待"));
    EXPECT_NE(base, Node("b", "配对", P::Current, "等待"));
    EXPECT_NE(base, Node("a", "连接", P::Current, "等待"));
    EXPECT_NE(base, Node("a", "配对", P::Failed, "等待"));
    // A trailing space makes a difference, so texts are compared untrimmed.
    EXPECT_NE(base, Node("a", "配对", P::Current, "等待 "));
}

TEST(OrvoFirstConnectNodeItem, FromQmlObjects) {
    // The phase may be given by name or by number: "failed" here, and 2 for Complete in the next
    // check. Missing title and statusText become empty strings. A variant that already holds a
    // node gives back an equal one.
    EXPECT_EQ(Node::fromVariant(QVariantMap{{"id", "a"}, {"title", "配对"}, {"phase", "failed"}, {"statusText", "超时"}}),
              Node("a", "配对", P::Failed, "超时"));
    EXPECT_EQ(Node::fromVariant(QVariantMap{{"id", "a"}, {"phase", 2}}), Node("a", "", P::Complete, ""));
    EXPECT_EQ(Node::fromVariant(QVariant::fromValue(Node("x", "y", P::Current, "z"))), Node("x", "y", P::Current, "z"));
}

TEST(OrvoFirstConnectTransitionID, TheSixIdentifiers) {
    using T = OrvoFirstConnectTransitionID;
    // These are C strings, so STREQ compares their text where EQ would compare pointers.
    EXPECT_STREQ(T::mac, "orvo.stage.mac");
    EXPECT_STREQ(T::iPad, "orvo.stage.ipad");
    EXPECT_STREQ(T::emptyMacSeat, "orvo.stage.empty-mac");
    EXPECT_STREQ(T::addMacButton, "orvo.home.add-mac");
    EXPECT_STREQ(T::addMacPlusButton, "orvo.home.add-mac-plus");
    EXPECT_STREQ(T::firstConnectStatusBar, "orvo.first-connect.status-bar");
    EXPECT_EQ(OrvoFirstConnectAccessibility::phaseLabel(P::Pending), "未开始");
}

TEST(OrvoMotion, IdentityByWholeHundredths) {
    struct Case {
        double value;
        int identity;
    };
    // The lowest int is kept for NaN, so negative infinity stops one above it and the two stay
    // distinct.
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    const double inf = std::numeric_limits<double>::infinity();
    // Hundredths are cut towards zero and not rounded: 0.428 gives 42, and -0.015 gives -1, not
    // -2. Values too large for an int are clamped, since converting them directly is undefined in
    // C++.
    for (const auto& c : std::vector<Case>{{0.42, 42},
                                           {0.43, 43},
                                           {0.421, 42},
                                           {0.428, 42},
                                           {0.504, 50},
                                           {0.509, 50},
                                           {0.52, 52},
                                           {-0.015, -1},
                                           {1, 100},
                                           {inf, highest},
                                           {1e30, highest},
                                           {-inf, lowest + 1},
                                           {std::nan(""), lowest}}) {
        EXPECT_EQ(OrvoMotion::hundredthsOf(c.value), c.identity) << c.value;
    }
}

}  // namespace
}  // namespace zd
