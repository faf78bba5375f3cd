/*
 * Tests the rule that names which source has to give up a place when another connection comes, and
 * the counts behind that rule. The bound deals in sources only: add and remove change its counts,
 * while payer answers a question about them, so a test first fills the bound and then asks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Trust/PerSourceBound.hpp"

namespace zd::shared::testing {
namespace {

TEST(PerSourceBound, TheNewcomersOwnSourcePaysUnlessAnotherHoldsMore) {
    struct Case {
        const char* what;
        std::size_t perSource, overall;
        std::vector<std::string> held;  // in the order they came
        std::string newcomer;
        // Empty when the newcomer fits without anyone paying.
        std::optional<std::string> payer;
    };
    // On a tie the latest to add pays: with a, b, b, a in a full pool of four, both hold two and a
    // came last. A newcomer whose own source is among the largest pays itself, as in a, a, b, b
    // with another a.
    const Case cases[] = {
        {"room for it", 2, 4, {"a", "b"}, "a", std::nullopt},
        {"its own source full", 2, 8, {"a", "a", "b"}, "a", "a"},
        {"another source full, room for this one", 2, 8, {"a", "a"}, "b", std::nullopt},
        {"the pool full, another holds more", 3, 4, {"a", "a", "a", "b"}, "b", "a"},
        {"the pool full, a new source", 3, 4, {"a", "a", "a", "b"}, "c", "a"},
        {"the pool full, nobody holds more than it", 3, 4, {"a", "a", "b", "b"}, "a", "a"},
        {"the pool full, two hold the most: the one that added last", 2, 4, {"a", "b", "b", "a"}, "c", "a"},
        {"the pool full, two hold the most, the other added last", 2, 4, {"b", "a", "a", "b"}, "c", "b"},
        {"an unknown peer is a source of its own", 1, 4, {"a", ""}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PerSourceBound bound(c.perSource, c.overall);
        for (const auto& source : c.held) bound.add(source);
        EXPECT_EQ(bound.payer(c.newcomer), c.payer);
    }
}

TEST(PerSourceBound, CountsEachSourceAndAllAsTheyComeAndGo) {
    PerSourceBound bound(2, 3);
    bound.add("a");
    bound.add("a");
    bound.add("b");
    EXPECT_EQ(bound.count("a"), 2u);
    EXPECT_EQ(bound.total(), 3u);
    // The three places are taken and a holds two of them, so it pays for c. After one a is removed
    // below, the total is 2 and c fits without a payer.
    EXPECT_EQ(bound.payer("c"), "a");
    bound.remove("a");
    bound.remove("c");  // holds nothing: nothing changes
    EXPECT_EQ(bound.count("a"), 1u);
    EXPECT_EQ(bound.count("c"), 0u);
    EXPECT_EQ(bound.total(), 2u);
    EXPECT_EQ(bound.payer("c"), std::nullopt);
    bound.remove("a");
    bound.remove("b");
    EXPECT_EQ(bound.total(), 0u);
    EXPECT_EQ(bound.payer("a"), std::nullopt);
}

TEST(PerSourceBound, ThePoolHoldsAWholeShareForEveryIPadTheRegistryCanHold) {
    EXPECT_EQ(PerSourceBound::defaultOverall(8), 8 * PairingRegistry::maximumDevices);
}

}  // namespace
}  // namespace zd::shared::testing
