// Peers without a key from one address against the real programs (KeylessPeersWorld.hpp).
#include "Tests/EndToEnd/Screen/KeylessPeersWorld.hpp"

namespace zd::endtoend::testing {
namespace {

using zd::testing::KeylessPeers;

// A suite each, so that they may run side by side.
using KeylessHolders = KeylessPeersTest;
using KeylessChurn = KeylessPeersTest;
using KeylessDrip = KeylessPeersTest;
using StatusClientsAtOnce = KeylessPeersTest;

TEST_F(KeylessHolders, FiveHundredHeldOpenKeepThePairedIPadOutOfNoListener) {
    zd::testing::FolderWrites writes(registryFolder());
    EXPECT_EQ(servedWhile({KeylessPeers::Kind::hold, 500}, 500), allServed());
    expectOnlyTheIPadsRecords(writes);
}

TEST_F(KeylessChurn, AThousandNewConnectionsASecondKeepThePairedIPadOutOfNoListener) {
    zd::testing::FolderWrites writes(registryFolder());
    // A second of churn first, so that the first connections already go as new ones come.
    EXPECT_EQ(servedWhile({KeylessPeers::Kind::churn, asBuilt(1000)}, asBuilt(1000)), allServed());
    expectOnlyTheIPadsRecords(writes);
    // The first second of it at each listener, a thousand connections (a hundred when sanitized),
    // most of them refused at the proof, made each program write a line or two for each reason of
    // refusal, not one for each.
    for (const auto& [listener, lines] : linesWhileFirstConnected) {
        SCOPED_TRACE(listener);
        EXPECT_LE(lines.video, fewLines);
        EXPECT_LE(lines.bridge, fewLines);
    }
}

TEST_F(KeylessDrip, AByteASecondOnAHundredConnectionsKeepsThePairedIPadOutOfNoListener) {
    zd::testing::FolderWrites writes(registryFolder());
    EXPECT_EQ(servedWhile({KeylessPeers::Kind::drip, 100}, 100), allServed());
    expectOnlyTheIPadsRecords(writes);
}

// As many iPads as the registry holds, each on an address of its own, all asking at once. (From one
// address the server serves four at a time, as it always has.)
TEST_F(StatusClientsAtOnce, SixteenOnAddressesOfTheirOwnAreAllAnswered) {
    // The registry's iPads: fifteen with their own keys and the one of the shared pairing.
    for (int round = 0; round < 7; ++round) {
        std::vector<std::future<bool>> queries;
        for (int i = 0; i <= paired; ++i) {
            const std::string from = "127.0.1." + std::to_string(10 + i);
            queries.push_back(std::async(std::launch::async, [this, i, from] {
                return i == 0 ? statusAnswered(false, from) : statusAnswered(true, from, i);
            }));
        }
        int failed = 0;
        for (auto& q : queries) failed += !q.get();
        EXPECT_EQ(failed, 0) << "round " << round;
    }
}

}  // namespace
}  // namespace zd::endtoend::testing
