// The iPad's status query over real TLS on loopback, answered by the app model's own status
// server and observer over the scripted agent.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Shared/Companion/ConnectionStatusClient.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {
namespace {

using Link = shared::ConnectionObservation::Link;
using Preparation = shared::ConnectionObservation::MacPreparation;
using Result = std::optional<shared::ConnectionObservation>;

// Both ends must agree on this record: SetUp() writes it as pairing.json and puts its id and key
// into the registry the server reads, and query() hands the same record to the client.
const shared::WirelessPairing statusQueryRecord{shared::testing::registryMacID, Data(32, 0x11)};

// Joins a real status server and client on one queue while the agent's replies and the clock stay
// scripted. The factory set in SetUp() builds the server, its ready callback fills `port`, and
// query() connects there and collects what comes back.
class AppModelStatusQuery : public AppModelTest {
protected:
    void SetUp() override {
        const auto devices = folder.path() / "status" / "devices";
        files::ensureDirectory(devices);
        files::writeFileAtomic(devices.parent_path() / "pairing.json", statusQueryRecord.encoded());
        files::writeFileAtomic(devices / "registry.json",
                               shared::testing::registryWithShared(statusQueryRecord.id, statusQueryRecord.key, 1).encoded());
        writeConfiguration(realConfiguration());
        auto e = environment();
        // Captures `devices` by value because the factory moves into the model's environment and
        // can outlive SetUp()'s locals.
        e.makeStatusServer = [this, devices](shared::ConnectionStatusServer::Observe observe) {
            shared::ConnectionStatusServer::Options o;
            o.registryDirectory = devices;
            // Port 0 lets the system pick a free port, so parallel runs don't collide; the chosen
            // one arrives through setOnReady() below.
            o.requiredLocalEndpoint = shared::net::Endpoint{"127.0.0.1", 0};
            o.advertise = false;
            o.discovery = shared::net::nullServiceDiscovery();
            o.queue = queue;
            // Counts the model's answers on their way to the server.
            auto counted = [observe = std::move(observe), answers = answers](
                               shared::ConnectionStatusServer::ObserveCompletion done) {
                // The completion holds the counter through its own shared pointer, so counting an
                // answer doesn't depend on the fixture.
                observe([answers, done = std::move(done)](shared::ConnectionObservation o) {
                    ++*answers;
                    done(std::move(o));
                });
            };
            auto server = std::make_unique<shared::ConnectionStatusServer>(std::move(counted), rt.executor(), o);
            server->setOnReady([this](shared::net::Port p) { port = p; });
            return server;
        };
        model = AppModel::make(std::move(e));
        // A nonzero port is the sign that the server is ready; without this wait the first query
        // could be sent to port 0.
        zd::testing::requireUntil(rt, [this] { return port != 0; });
    }
    void TearDown() override {
        // The client is released on its queue and before the model. The last runReady() then lets
        // leftover work run while the fixture's members still exist.
        if (client) queue->sync([this] { client.reset(); });
        model.reset();
        rt.runReady();
    }

    // One query; `meanwhile` runs once the model has asked the agent for its devices.
    Result query(std::function<void()> meanwhile = {}) {
        // The earlier client goes before the results are cleared, so a late callback of its own
        // can't land among this query's.
        if (client) queue->sync([this] { client.reset(); });
        results.clear();
        *answers = 0;
        // Baseline for `meanwhile`: a count above it means that this query, not an earlier one,
        // has reached the agent.
        const auto listings = runner.count("connected-devices");
        client = shared::ConnectionStatusClient::make(*queue, statusQueryRecord);
        queue->sync([this] {
            client->start(shared::net::Endpoint{"127.0.0.1", port}, std::nullopt, [this](Result r) { results.push_back(std::move(r)); });
        });
        if (meanwhile) {
            zd::testing::requireUntil(rt, [&] { return runner.count("connected-devices") > listings; });
            meanwhile();
        }
        // The first result ends the wait; the twenty turns after it give a duplicate callback or a
        // second answer the chance to show up in the two counts.
        zd::testing::requireUntil(rt, [this] { return !results.empty(); });
        // Nothing more arrives.
        for (int i = 0; i < 20; ++i) rt.runReady();
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(*answers, 1) << "the model answers each question once";
        return results.at(0);
    }

    std::shared_ptr<Queue> queue = rt.makeQueue(std::string(shared::ConnectionStatusServer::queueLabel));
    shared::net::Port port = 0;
    std::shared_ptr<int> answers = std::make_shared<int>(0);
    std::shared_ptr<shared::ConnectionStatusClient> client;
    std::vector<Result> results;
};

TEST_F(AppModelStatusQuery, FreshAndStaleSnapshotsAndAnAgentFailure) {
    runner.reply("inspect", inspectReply(core::LinkState::connected, 5, true, 3));
    runner.reply("connected-devices", devicesReply({{testDeviceID, "客厅 iPad"}}));
    auto got = query();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sidecar, Link::connected);
    EXPECT_TRUE(got->layoutReady);
    EXPECT_EQ(got->macPreparation, Preparation::configured);
    EXPECT_EQ(got->sidecarTargetID, testDeviceID);
    EXPECT_EQ(got->connectedTargetIDs, (std::vector<std::string>{testDeviceID}));
    const auto inspections = runner.count("inspect");

    // Fresh: answered from the snapshot.
    ASSERT_TRUE(query());
    EXPECT_EQ(runner.count("inspect"), inspections);
    // Stale: inspected again first.
    rt.advance(4);
    ASSERT_TRUE(query());
    EXPECT_EQ(runner.count("inspect"), inspections + 1);

    // A failed listing still yields an observation: the link turns unknown, while the configured
    // device stays as the universal target.
    runner.reply("connected-devices", failureReply("SIDECAR_UNAVAILABLE"));
    got = query();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sidecar, Link::unknown);
    EXPECT_FALSE(got->layoutReady);
    EXPECT_EQ(got->universalTargetID, testDeviceID);
    EXPECT_FALSE(got->sidecarTargetID);
    // Absent, not an empty list: with the listing failed, nothing is known about which devices are
    // connected.
    EXPECT_FALSE(got->connectedTargetIDs);
}

TEST_F(AppModelStatusQuery, ABusyEngineAndADeviceChangeMidQuery) {
    // The inspect reply takes 3 s, which keeps the engine busy for the first query; the advance of
    // 3.5 s below lets it finish.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::connected, 5, true, 3)), 0}, 3});
    auto engine = model->engine();
    spawn(rt.executor(), rt.op(), [engine](Op op) { return inspectHolding(engine, op); });
    rt.runReady();
    ASSERT_TRUE(engine->isBusy());
    auto got = query();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->macPreparation, Preparation::working);
    EXPECT_EQ(got->sidecar, Link::unknown);
    EXPECT_FALSE(got->sidecarTargetID);
    rt.advance(3.5);
    ASSERT_FALSE(engine->isBusy());

    // The listing now takes 1 s. `meanwhile` swaps the applied device after the request went out
    // and then advances 1.5 s, so the reply for the old device arrives under the new
    // configuration.
    runner.answer("connected-devices", {{replyLine(devicesReply({{testDeviceID, "客厅 iPad"}})), 0}, 1});
    got = query([this] {
        auto other = model->setup().appliedConfiguration();
        other.deviceID = "0B5C2A8E-1C7D-4B9A-8E2F-3D4C5B6A7980";
        model->setup().setAppliedConfiguration(other);
        rt.advance(1.5);
    });
    ASSERT_TRUE(got);
    // The age is copied from the answer, so it can't cause a mismatch; all else must equal a bare
    // unknown observation, with no target from the old or the new device.
    EXPECT_EQ(*got, shared::ConnectionObservation::make(Link::unknown, false, got->age));
}

}  // namespace
}  // namespace zd::controller::testing
