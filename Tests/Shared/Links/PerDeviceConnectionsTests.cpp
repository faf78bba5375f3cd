/*
 * Checks the table that ties open connections to device identities, and the rule that decides
 * which identities lose theirs when the registry changes. The table tests register dummy
 * connections whose closures write a label to a shared list, so the list shows what a disconnect
 * closed. The table may only be used on its queue, so those tests run their bodies through
 * onQueue, and one test shows that calls from elsewhere end the process. The revocation test needs
 * no table: it compares pairs of registries with the identities expected to be revoked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Shared/Links/PerDeviceConnections.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared {
namespace {

using testing::deviceIDFor;
using testing::keyFor;
using testing::registryMacID;
using testing::registryWith;
using Token = PerDeviceConnections::Token;
using Identities = std::set<std::string>;

class PerDeviceConnectionsTest : public ::testing::Test {
protected:
    // Runs on the table's queue.
    template <class F>
    auto onQueue(F&& f) {
        return queue->sync(std::forward<F>(f));
    }
    // The table never looks into the connection, so a shared int stands for one. The label reaches
    // closed only if the entry's closure runs. Call it on the queue.
    Token add(const std::string& id, const std::string& label) {
        return table.registerConnection(id, std::make_shared<int>(0), [this, label] { closed.push_back(label); });
    }

    // The order of these members matters: the queue is made by the runtime and the table is built
    // on the queue.
    test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue = rt.makeQueue("studio.halvek.zendrift.test-table");
    PerDeviceConnections table{queue};
    std::vector<std::string> closed;
};

TEST_F(PerDeviceConnectionsTest, DisconnectClosesEveryEntryOfTheIdentitiesAndNothingElse) {
    onQueue([&] {
        add(deviceIDFor(1), "1a");
        add(deviceIDFor(1), "1b");
        add(deviceIDFor(2), "2");
        EXPECT_EQ(table.count(deviceIDFor(1)), 2u);
        EXPECT_EQ(table.count(deviceIDFor(3)), 0u);

        // Neither an empty set nor an identity without entries may close anything.
        table.disconnect({});
        table.disconnect({deviceIDFor(3)});
        EXPECT_TRUE(closed.empty());

        table.disconnect({deviceIDFor(1)});
        // Sorted first, because the order in which entries of one identity close is not part of
        // the contract.
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, (std::vector<std::string>{"1a", "1b"}));
        EXPECT_EQ(table.count(deviceIDFor(1)), 0u);
        EXPECT_EQ(table.count(deviceIDFor(2)), 1u);
        // Once disconnected, a second disconnect finds nothing to close.
        table.disconnect({deviceIDFor(1)});
        EXPECT_EQ(closed.size(), 2u);
    });
}

// A closure may call back into the table during a disconnect. The entry must already be gone by
// then: unregister does nothing, and replaceCancel returns false and does not keep the new
// closure.
TEST_F(PerDeviceConnectionsTest, AClosureThatCallsBackFindsItsTokenGone) {
    onQueue([&] {
        // The closure needs its own token, which exists only once registerConnection has returned,
        // so it reads this variable by reference.
        std::optional<Token> token;
        std::optional<bool> replacedInside;
        token = table.registerConnection(deviceIDFor(1), std::make_shared<int>(0), [&] {
            table.unregister(*token);
            replacedInside = table.replaceCancel(*token, [&] { closed.push_back("late"); });
        });
        table.disconnect({deviceIDFor(1)});
        // An empty optional here would mean that the closure never ran.
        EXPECT_EQ(replacedInside, false);
        EXPECT_FALSE(table.replaceCancel(*token, [] {}));
        table.disconnect({deviceIDFor(1)});
        EXPECT_TRUE(closed.empty());
    });
}

TEST_F(PerDeviceConnectionsTest, ReplaceCancelAndUnregister) {
    onQueue([&] {
        const auto replaced = add(deviceIDFor(1), "old");
        EXPECT_TRUE(table.replaceCancel(replaced, [&] { closed.push_back("new"); }));
        const auto forgotten = add(deviceIDFor(1), "forgotten");
        table.unregister(forgotten);
        table.unregister(Token{Uuid::random()});
        EXPECT_FALSE(table.replaceCancel(Token{Uuid::random()}, [] {}));
        // Two entries were added and one was unregistered. The random token matched nothing, so
        // one entry is left.
        EXPECT_EQ(table.count(deviceIDFor(1)), 1u);
        table.disconnect({deviceIDFor(1)});
        EXPECT_EQ(closed, std::vector<std::string>{"new"});
    });
}

TEST_F(PerDeviceConnectionsTest, TokensAreFreshAndTheConnectionLivesWithItsEntry) {
    onQueue([&] {
        auto connection = std::make_shared<int>(7);
        std::weak_ptr<int> weak = connection;
        // Moved in, so the table holds the last strong reference and the weak pointer shows
        // exactly when the entry lets go of it.
        const auto a = table.registerConnection(deviceIDFor(1), std::move(connection), [] {});
        const auto b = add(deviceIDFor(1), "b");
        EXPECT_NE(a, b);
        EXPECT_FALSE(weak.expired());
        table.unregister(a);
        EXPECT_TRUE(weak.expired());
    });
}

TEST_F(PerDeviceConnectionsTest, CallsOffTheQueueStopTheProcess) {
    // Called straight from the test's thread, not through onQueue. The text is matched against
    // what the dying process prints.
    EXPECT_DEATH(table.count(deviceIDFor(1)), "owner's queue");
    EXPECT_DEATH(table.registerConnection(deviceIDFor(1), nullptr, [] {}), "owner's queue");
}

TEST(PerDeviceConnectionsRevocation, RevokedIdentities) {
    auto base = registryWith(2);
    // The legacy record's ID is the Mac's own ID, which is why registryMacID appears among the
    // revoked identities below.
    base.devices.push_back(testing::legacyPairedDevice());

    auto renamed = base;
    renamed.devices[0].name = "Another name";
    renamed.devices[1].lastSeenAt = Date::fromReference(800000000);
    renamed.devices[0].confirmed = false;

    auto rekeyed = base;
    rekeyed.devices[1].key = keyFor(50);

    auto removed = base;
    removed.devices.erase(removed.devices.begin());

    auto otherMac = base;
    otherMac.macID = "fedcba9876543210";

    auto reordered = base;
    std::reverse(reordered.devices.begin(), reordered.devices.end());

    struct Case {
        const char* what;
        std::optional<PairingRegistry> old;
        std::optional<PairingRegistry> now;
        Identities revoked;
    };
    // Only a lost ID or a changed key revokes. With the key of devices[1] replaced, deviceIDFor(2)
    // is revoked alone. With another macID the records are the same, yet registryMacID is revoked
    // and both iPads stay. Losing the whole registry revokes all three.
    const std::vector<Case> cases = {
        {"no old registry", std::nullopt, base, {}},
        {"no new registry", base, std::nullopt, {deviceIDFor(1), deviceIDFor(2), registryMacID}},
        {"unchanged", base, base, {}},
        {"renamed, seen, unconfirmed", base, renamed, {}},
        {"reordered", base, reordered, {}},
        {"new key under the same ID", base, rekeyed, {deviceIDFor(2)}},
        {"removed", base, removed, {deviceIDFor(1)}},
        {"another Mac ID", base, otherMac, {registryMacID}},
        {"added", removed, base, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PerDeviceConnections::revokedIdentities(c.old, c.now), c.revoked) << c.what;
}

}  // namespace
}  // namespace zd::shared
