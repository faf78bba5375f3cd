// The handoff fuzz targets' feed serves a long campaign: with only ten local ports to go round, far
// more inputs than that come through one after another, each with its bytes and its end.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "fuzz/HandoffLoopback.hpp"

namespace zd::wireless::testing {
namespace {

TEST(FuzzFeed, InputsOutnumberingTheLocalPortsEachArriveWhole) {
    zd::testing::PrivateNetwork network;
    ZD_REQUIRE_PRIVATE_NETWORK(network);
    {
        // The namespace's own range: a feed that spent a port per input would run out at once.
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << "40000 40009\n";
        if (!range.flush()) GTEST_SKIP() << "the port range of the private network cannot be set";
    }
    auto& feed = fuzzing::LoopbackFeed::shared();
    for (int i = 0; i < 200; ++i) {
        const std::string text = "input " + std::to_string(i);
        auto connection = feed.connectionCarrying({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        std::string got;
        bool ended = false;
        while (!ended) {
            bool done = false;
            feed.queue->sync([&] {
                connection->receive(1, 4096, [&](shared::net::Received r) {
                    if (r.data) got.append(r.data->begin(), r.data->end());
                    ended = r.isComplete || !r.data || r.error;
                    done = true;
                });
            });
            feed.pumpUntil([&] { return done; });
        }
        ASSERT_EQ(got, text);
        connection->cancel();
        feed.rt.runReady();
    }
}

}  // namespace
}  // namespace zd::wireless::testing
