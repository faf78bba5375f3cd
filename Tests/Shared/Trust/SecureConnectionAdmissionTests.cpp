/*
 * Tests the admission that holds accepted connections until their handshake is done, then hands
 * them to onReady or drops them through onFailed. Clients and listener run on a virtual loopback
 * whose clock the tests move by hand. Clients that never start a handshake fill the waiting
 * places, and the fixture's ready and failed lists record how each connection ended. Comparing
 * failed with the order in accepted shows who was evicted, so tests that depend on this order let
 * one client be accepted before starting the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Shared/Trust/SecureConnectionAdmission.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using net::ServiceClass;

class SecureAdmissionTest : public VirtualLoopback {
protected:
    void TearDown() override {
        // The admission was made on the fixture's queue, so it is released before the base class
        // takes its own parts down.
        admission.reset();
        VirtualLoopback::TearDown();
    }

    // With withReady false, onReady stays unset, which is itself a case under test. Tests that
    // need their own pool limits call make directly instead.
    void makeAdmission(int limit, double timeout = 5, bool withReady = true) {
        admission = SecureConnectionAdmission::make(*queue, limit, timeout);
        if (withReady) admission->onReady = [this](std::shared_ptr<Connection> c) { ready.push_back(c); };
        admission->onFailed = [this](std::shared_ptr<Connection> c, const std::optional<net::NetError>& e) {
            failed.push_back({c, e});
        };
    }
    // A legacy listener whose connections go through the admission.
    std::shared_ptr<Listener> legacyListener(net::Parameters parameters) {
        // The handler reads admission when a connection arrives, not when the listener is made, so
        // an admission must be in place before the first client connects.
        return listen(std::move(parameters),
                      [this](std::shared_ptr<Connection> c) { admission->accept(std::move(c)); });
    }
    // Carries credential 1 alone. A client with identity 2 therefore fails its handshake here.
    std::shared_ptr<Listener> profileListener() {
        return legacyListener(WTS::serverParameters({credentialFor(1)}, ServiceClass::bestEffort));
    }
    net::Parameters profileClient() {
        return WTS::clientParameters(identityFor(1), pskFor(1), ServiceClass::bestEffort);
    }
    std::size_t pending() {
        // The count is read on the admission's own queue, the one it was made with.
        return queue->sync([&] { return admission->pendingCount(); });
    }
    // A client that connects over TCP and never starts its handshake keeps the server end waiting;
    // from 127.0.0.1 unless another loopback address is given.
    std::shared_ptr<Connection> silentClient(const std::shared_ptr<Listener>& listener,
                                             const std::string& source = "127.0.0.1") {
        return started(client(from(source, net::Parameters::plainTcp()), listener));
    }
    // The silent connections, one after another as the admission takes them.
    void silentClients(const std::shared_ptr<Listener>& listener, const std::string& source, int count) {
        for (int i = 0; i < count; ++i) {
            const auto before = accepted.size();
            silentClient(listener, source);
            // Waits until this client is accepted and no work is left to run. Only then does the
            // next one start, so the positions in accepted match the order of the clients.
            zd::testing::requireUntil(rt, [&] { return accepted.size() == before + 1 && rt.runReady() == 0; });
        }
    }
    // Where the server end of a connection comes from.
    static std::string sourceOf(const std::shared_ptr<Connection>& c) { return c->remoteEndpoint()->host; }
    std::vector<std::string> failedSources() const {
        std::vector<std::string> sources;
        for (const auto& [c, e] : failed) sources.push_back(sourceOf(c));
        return sources;
    }

    std::shared_ptr<SecureConnectionAdmission> admission;
    std::vector<std::shared_ptr<Connection>> ready;
    // The error is empty when the admission itself ended the connection, by eviction, time-out,
    // cancelAll or for an insecure link. It is set when the handshake failed.
    std::vector<std::pair<std::shared_ptr<Connection>, std::optional<net::NetError>>> failed;
};

TEST_F(SecureAdmissionTest, HandsOnASecureConnectionOnceReady) {
    // The limit of 2 is below the three connections made in all, and they share one address. If
    // connections handed on kept their places, the third would push one out and failed would not
    // stay empty.
    makeAdmission(2);
    auto listener = profileListener();
    auto c = started(client(profileClient(), listener));
    zd::testing::requireUntil(rt, [&] { return !ready.empty(); });
    EXPECT_EQ(ready[0]->state(), ConnectionState::ready);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(pending(), 0u);
    // Admitted connections no longer count toward the limit.
    started(client(profileClient(), listener));
    started(client(profileClient(), listener));
    zd::testing::requireUntil(rt, [&] { return ready.size() == 3; });
    EXPECT_TRUE(failed.empty());
}

TEST_F(SecureAdmissionTest, AnotherSuiteOrAFailedHandshakeIsDropped) {
    makeAdmission(4);
    // Both ends use the other suite, so the handshake itself succeeds and the connection is
    // dropped for what was negotiated, not for an error.
    auto other = legacyListener(otherSuite(credentialFor(1)));
    started(client(otherSuite(credentialFor(1)), other));
    zd::testing::requireUntil(rt, [&] { return failed.size() == 1; });
    EXPECT_FALSE(failed[0].second) << "an insecure link is reported without an error";
    EXPECT_EQ(failed[0].first->state(), ConnectionState::cancelled);

    auto listener = profileListener();
    // The listener does not know identity 2, so this time the handshake fails and its TLS error is
    // passed on.
    started(client(WTS::clientParameters(identityFor(2), pskFor(2), ServiceClass::bestEffort), listener));
    zd::testing::requireUntil(rt, [&] { return failed.size() == 2; });
    ASSERT_TRUE(failed[1].second);
    EXPECT_TRUE(failed[1].second->isTls());
    EXPECT_TRUE(ready.empty());
}

TEST_F(SecureAdmissionTest, TheOldestIsEvictedAtTheLimit) {
    makeAdmission(1);
    auto listener = profileListener();
    silentClient(listener);
    // The first client has to be waiting in the admission before the second starts, or it would
    // not be certain which one is the oldest.
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 1 && rt.runReady() == 0; });
    silentClient(listener);
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 2; });
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, accepted[0]);
    EXPECT_FALSE(failed[0].second);
    EXPECT_EQ(pending(), 1u);
}

TEST_F(SecureAdmissionTest, ASourcesNewcomerMakesOnlyThatSourcesOldestGo) {
    makeAdmission(2);
    auto listener = profileListener();
    // An iPad's connection still in its handshake, then another address that keeps connecting.
    silentClient(listener, "127.0.0.3");
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 1 && rt.runReady() == 0; });
    silentClients(listener, "127.0.0.2", 6);
    // With two places per source, six newcomers from one address leave two waiting and push out
    // four. The other address keeps its one, which makes the three pending below.
    EXPECT_EQ(failedSources(), std::vector<std::string>(4, "127.0.0.2"));
    // accepted[0] belongs to the other address, so the first of the six is accepted[1].
    for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i].first, accepted[1 + i]) << "oldest first";
    EXPECT_EQ(pending(), 3u);
    EXPECT_NE(accepted[0]->state(), ConnectionState::cancelled);

    // The iPad's own address still has its place beside it.
    started(client(from("127.0.0.3", profileClient()), listener));
    zd::testing::requireUntil(rt, [&] { return ready.size() == 1; });
    EXPECT_EQ(sourceOf(ready[0]), "127.0.0.3");
    EXPECT_EQ(failed.size(), 4u);
}

TEST_F(SecureAdmissionTest, AFullPoolCostsTheSourceThatHoldsTheMostItsOldest) {
    // Three places per source but four in the connected stage for all, so the stage fills up while
    // no newcomer's source is full.
    admission = SecureConnectionAdmission::make(*queue, 3, 5, KeylessPlaces::Limits{3, {4, 4, 4}});
    admission->onFailed = [this](std::shared_ptr<Connection> c, const std::optional<net::NetError>& e) {
        failed.push_back({c, e});
    };
    auto listener = profileListener();
    silentClients(listener, "127.0.0.2", 3);
    silentClients(listener, "127.0.0.3", 1);
    EXPECT_TRUE(failed.empty());
    // The holdings start at three for .2 and one for .3, which fills the four places. For .4, .2
    // pays and keeps two. For the next .3, .2 still holds the most, pays again and keeps one,
    // while .3 now has two. The last .3 therefore costs .3 its own oldest.
    struct Step {
        const char* newcomer;
        const char* pays;
    };
    // .2 holds the most until .3's newcomers make .3 the one that does.
    for (const auto& step : {Step{"127.0.0.4", "127.0.0.2"}, Step{"127.0.0.3", "127.0.0.2"},
                             Step{"127.0.0.3", "127.0.0.3"}}) {
        SCOPED_TRACE(step.newcomer);
        const auto before = failed.size();
        silentClients(listener, step.newcomer, 1);
        ASSERT_EQ(failed.size(), before + 1);
        EXPECT_EQ(sourceOf(failed.back().first), step.pays);
        // One comes in and one goes out, so the pool stays exactly full.
        EXPECT_EQ(pending(), 4u);
    }
    // Each paid with its oldest.
    EXPECT_EQ(failed[0].first, accepted[0]);
    EXPECT_EQ(failed[1].first, accepted[1]);
    // The first three accepted were from .2, so accepted[3] is the oldest from .3.
    EXPECT_EQ(failed[2].first, accepted[3]);
}

TEST_F(SecureAdmissionTest, AHandshakeUnderWayOutlastsSilentNewcomersFromEveryAddress) {
    // Two places in each stage. The limit of four per source plays no part, as each client here
    // comes from an address of its own.
    admission = SecureConnectionAdmission::make(*queue, 4, 5, KeylessPlaces::Limits{4, {2, 2, 2}});
    admission->onReady = [this](std::shared_ptr<Connection> c) { ready.push_back(c); };
    admission->onFailed = [this](std::shared_ptr<Connection> c, const std::optional<net::NetError>& e) {
        failed.push_back({c, e});
    };
    auto listener = profileListener();
    // An iPad's hello, answered; it owes its key exchange.
    auto answered = std::make_shared<std::size_t>(0);
    stalledHello(listener, "127.0.0.3", answered);
    // Waits for the server's answer, since only a connection that got one has left the connected
    // stage and no longer competes with silent newcomers.
    zd::testing::requireUntil(rt, [&] { return *answered > 0 && rt.runReady() == 0; });
    for (int i = 0; i < 6; ++i) silentClients(listener, "127.0.1." + std::to_string(i), 1);
    // Six silent clients for two connected places push out four of their own kind. The last two
    // and the answered one make the three pending below.
    ASSERT_EQ(failed.size(), 4u);
    for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(failed[i].first, accepted[1 + i]) << "oldest first";
    EXPECT_EQ(pending(), 3u);

    // Two more hellos: the oldest of the answered ones goes.
    stalledHello(listener, "127.0.0.4", answered);
    stalledHello(listener, "127.0.0.5", answered);
    // Nine accepted are one hello, six silent clients and two hellos. Seven failures are the four
    // from before, the last two silent ones that make room for the new arrivals, and then the
    // oldest answered one, because the greeted stage also has only two places.
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 9 && failed.size() == 7 && rt.runReady() == 0; });
    EXPECT_EQ(failed[6].first, accepted[0]);
}

TEST_F(SecureAdmissionTest, AnUnreadyConnectionTimesOutInVirtualTime) {
    makeAdmission(4, 3);
    auto listener = profileListener();
    silentClient(listener);
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 1 && rt.runReady() == 0; });
    rt.advance(2.9);
    EXPECT_TRUE(failed.empty());
    // The total is now 3.1 seconds, just past the time-out of 3, after 2.9 had changed nothing.
    rt.advance(0.2);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].second);
    EXPECT_EQ(accepted[0]->state(), ConnectionState::cancelled);
    EXPECT_EQ(pending(), 0u);
    // Nothing later reaches the admission for it.
    rt.advance(20);
    EXPECT_EQ(failed.size(), 1u);
}

TEST_F(SecureAdmissionTest, WithoutAReadyHandlerASecureConnectionIsCancelledUnreported) {
    makeAdmission(2, 5, false);
    auto listener = profileListener();
    auto c = started(client(profileClient(), listener));
    // Neither handler reports this ending, so the test watches the state of the server's end
    // instead.
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 1 && accepted[0]->state() == ConnectionState::cancelled; });
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(pending(), 0u);
}

TEST_F(SecureAdmissionTest, CancelAllReportsEveryWaitingConnectionOldestFirst) {
    // The limit of 5 is above the three clients, so none is evicted before cancelAll and the
    // reports below come from that call alone.
    makeAdmission(5);
    auto listener = profileListener();
    for (int i = 0; i < 3; ++i) {
        silentClient(listener);
        zd::testing::requireUntil(rt, [&] { return accepted.size() == static_cast<std::size_t>(i + 1); });
    }
    // Runs on the admission's queue. The checks follow without any waiting, so all reports must
    // have been made by the time the call returns.
    queue->sync([&] { admission->cancelAll(); });
    ASSERT_EQ(failed.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(failed[i].first, accepted[i]);
        EXPECT_FALSE(failed[i].second);
    }
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(ready.empty());
}

// Four good clients, three silent ones and one with an unknown identity compete for three places
// from one address. Which of them get evicted depends on how their steps interleave, so the test
// checks only that eight endings are reported, none of them for the same connection twice.
TEST_F(SecureAdmissionTest, EachConnectionEndsExactlyOnceUnderMixedTraffic) {
    makeAdmission(3, 4);
    auto listener = profileListener();
    for (int i = 0; i < 4; ++i) started(client(profileClient(), listener));
    for (int i = 0; i < 3; ++i) silentClient(listener);
    started(client(WTS::clientParameters(identityFor(2), pskFor(2), ServiceClass::bestEffort), listener));
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 8 && rt.runReady() == 0; });
    // As long as the time-out, so silent connections that were not evicted end too.
    rt.advance(4);
    zd::testing::requireUntil(rt, [&] { return ready.size() + failed.size() == 8; });
    std::vector<const Connection*> seen;
    for (const auto& c : ready) seen.push_back(c.get());
    for (const auto& [c, e] : failed) seen.push_back(c.get());
    // Sorting brings equal pointers side by side for adjacent_find. The addresses can't have been
    // reused, because ready and failed still own the connections.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(pending(), 0u);
}

using SecureAdmissionDeathTest = SecureAdmissionTest;

TEST_F(SecureAdmissionDeathTest, ANonPositiveLimitOrTimeOutStopsTheProcess) {
    // The threadsafe style runs the test binary anew for the child process instead of going on
    // from a plain fork, which matters if other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a pattern looked for in the child's error output, so each call must
    // stop for its own reason and not merely stop.
    EXPECT_DEATH(SecureConnectionAdmission::make(*queue, 0, 5), "limit");
    EXPECT_DEATH(SecureConnectionAdmission::make(*queue, 1, 0), "time-out");
}

}  // namespace
}  // namespace zd::shared::testing
