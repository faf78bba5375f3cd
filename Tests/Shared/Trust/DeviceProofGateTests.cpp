/*
 * Runs the device proof gate against real loopback connections on a virtual clock and checks who
 * gets in, who is turned away and for what reason. A listener hands its server ends to the gate,
 * which calls back with an admission or a rejection, and the fixture records both in order of
 * arrival. The tests then pump the runtime until the expected number of outcomes is there. The
 * gate does its work on the fixture's queue, so its pending count is read there too. The later
 * tests fill the gate's places and check whose session is given up, and how waiting sessions end
 * when the gate is cancelled or released.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Shared/Trust/DeviceProof.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using Rejection = DeviceProofGate::Rejection;
using net::ServiceClass;

// A record for the shared pairing: it is identified by registryMacID instead of a device ID. The
// gate sees it in its registry, but must not accept it as a device.
PairedDevice legacyGateRecord() {
    return PairedDevice{
        registryMacID, keyFor(999), "升级前添加的 iPad", std::nullopt, Date::fromReference(690000000), std::nullopt,
        true,          true,        std::nullopt,        std::nullopt};
}

class DeviceProofGateTest : public VirtualLoopback {
protected:
    void SetUp() override {
        registry = registryWith(2);
        registry->devices.push_back(legacyGateRecord());
        // Up to 4 places for a source and 5 seconds for a proof, unless a test builds its own
        // gate.
        makeGate(4, 5);
    }
    void TearDown() override {
        // The gate was made with the base's queue and its callbacks write into this fixture, so it
        // is released before the base is torn down.
        gate.reset();
        VirtualLoopback::TearDown();
    }

    template <class F>
    auto onQueue(F&& f) {
        // Blocks until f has run on the gate's queue and hands back its result, so a value read
        // this way cannot change halfway through.
        return queue->sync(std::forward<F>(f));
    }

    // Replaces the current gate. The callbacks capture this, so the fixture has to outlive the
    // gate. The registry callback reads the member when the gate asks, which lets a test swap the
    // registry without building a new gate.
    void makeGate(int limit, double timeout) {
        gate = DeviceProofGate::make(
            *queue, limit, timeout, [this] { return registry; },
            [this](std::shared_ptr<Connection> c, const std::string& id) {
                admitted.push_back({c, id});
            },
            [this](std::shared_ptr<Connection> c, Rejection r) {
                rejected.push_back({c, r});
            });
    }

    // A device listener carrying every key of the registry, feeding the gate.
    std::shared_ptr<Listener> deviceListener() {
        // The keys come from a fresh registryWith(2), not from the member. Handshakes of iPads 1
        // and 2 therefore still succeed when a test breaks or removes the registry that the gate
        // consults, and the legacy key is not among them. The handler looks up gate on arrival, so
        // it follows a gate replaced by makeGate.
        return listen(WTS::serverParameters(registryWith(2).validatedCredentials(), ServiceClass::bestEffort),
                      [this](std::shared_ptr<Connection> c) { gate->accept(std::move(c)); });
    }
    // With deviceListener, n of 1 or 2 completes the handshake; another number is an identity it
    // does not carry.
    std::shared_ptr<Connection> deviceClient(const std::shared_ptr<Listener>& listener, int n) {
        return client(WTS::clientParameters(deviceIDFor(n), keyFor(n), ServiceClass::bestEffort), listener);
    }

    // The client sends the bytes `make` gives it once ready; then waits.
    std::shared_ptr<Connection> sending(std::shared_ptr<Connection> c, std::function<Data(const Data& exporter)> make,
                                        bool endStream = false) {
        // The handler captures a raw pointer, because a shared one stored inside the connection's
        // own handler would keep the connection alive through itself.
        c->setStateHandler([c = c.get(), make, endStream](ConnectionState s, const std::optional<net::NetError>&) {
            if (s != ConnectionState::ready) return;
            // The exporter belongs to the finished handshake of this one connection, so the bytes
            // can be built no earlier than ready.
            const Data bytes = make(*WTS::exporter(*c));
            // Ending the stream tells the gate that no more bytes will follow, which is what makes
            // a short message final.
            if (endStream)
                c->sendFinal(bytes);
            else
                c->send(bytes);
        });
        c->start(*queue);
        return c;
    }

    // Gives the reason recorded first for this server end, or nothing if it was not rejected.
    std::optional<Rejection> rejectionOf(const std::shared_ptr<Connection>& serverEnd) const {
        for (const auto& [c, r] : rejected)
            if (c == serverEnd) return r;
        return std::nullopt;
    }
    // The count is the total since the test began, not the number of new outcomes: a test waiting
    // for a second result passes 2. More outcomes than asked for also end the wait, so tests check
    // the exact sizes themselves.
    void awaitOutcomes(std::size_t count) {
        zd::testing::requireUntil(rt, [&] { return admitted.size() + rejected.size() >= count; });
    }

    // What the gate is told when it asks for the registry; an empty optional stands for there
    // being none.
    std::optional<PairingRegistry> registry;
    std::shared_ptr<DeviceProofGate> gate;
    // Server ends with the device ID the gate reported, in order of admission.
    std::vector<std::pair<std::shared_ptr<Connection>, std::string>> admitted;
    // Server ends with their reason, in order of rejection; several tests rely on that order to
    // tell who was given up first.
    std::vector<std::pair<std::shared_ptr<Connection>, Rejection>> rejected;
};

TEST_F(DeviceProofGateTest, AdmitsAValidProofWithItsDeviceIDAndLeavesTheConnectionOpen) {
    auto listener = deviceListener();
    auto c = deviceClient(listener, 2);
    // Collects each report instead of the last one, so comparing with a list of one also proves
    // that the callback ran once.
    std::vector<bool> sent;
    // Set up before start, so that the ready state cannot pass before sendProof is listening for
    // it.
    DeviceProofAdmission::sendProof(c, deviceIDFor(2), keyFor(2), [&](bool ok) { sent.push_back(ok); });
    c->start(*queue);
    awaitOutcomes(1);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].second, deviceIDFor(2));
    EXPECT_EQ(admitted[0].first->state(), ConnectionState::ready);
    zd::testing::requireUntil(rt, [&] { return !sent.empty(); });
    EXPECT_EQ(sent, std::vector<bool>{true});
    EXPECT_EQ(c->state(), ConnectionState::ready);
    EXPECT_EQ(onQueue([&] { return gate->pendingCount(); }), 0u);

    // The admitted connection still carries data both ways.
    std::optional<net::Received> got;
    queue->sync([&] {
        // Getting exactly the five bytes of the greeting also shows that the gate took the whole
        // proof off the stream and nothing beyond it.
        admitted[0].first->receive(5, 5, [&](net::Received r) { got = std::move(r); });
        c->send(Data{'h', 'e', 'l', 'l', 'o'});
    });
    zd::testing::requireUntil(rt, [&] { return got.has_value(); });
    EXPECT_EQ(got->data, (Data{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(DeviceProofGateTest, RefusesEveryProofThatDoesNotVerify) {
    // How the client ends after its bytes: it stays, ends its stream, or vanishes without a close alert.
    enum class End { stays, endsStream, vanishes };
    // Two fields choose the registry for a case: a given registry is used as it is; without one,
    // keepRegistry true means a plain registryWith(2), and false means none.
    struct Case {
        const char* what;
        std::function<Data(const Data&)> bytes;
        End end = End::stays;
        std::optional<PairingRegistry> registry = std::nullopt;
        bool keepRegistry = true;
    };
    auto proof = [](int n) {
        return [n](const Data& exporter) { return *DeviceProof::make(deviceIDFor(n), keyFor(n), exporter); };
    };
    // Builds a correct proof and then overwrites one byte. The layout is 4 bytes of magic, 1 of
    // version, 16 of ID and 32 of code, so offset 0 hits the magic, 4 the version and 7 the third
    // character of the ID.
    auto edited = [](int n, std::size_t at, std::uint8_t value) {
        return [=](const Data& exporter) {
            Data m = *DeviceProof::make(deviceIDFor(n), keyFor(n), exporter);
            m[at] = value;
            return m;
        };
    };
    // A device listed twice makes the registry fail validation, although the proof sent with it is
    // correct.
    auto broken = registryWith(2);
    broken.devices.push_back(broken.devices[0]);
    // A proof has 53 bytes, so this one lacks its last. The gate could still be waiting for it,
    // which is why both cases using it also end the connection.
    auto short52 = [](const Data& e) {
        auto m = *DeviceProof::make(deviceIDFor(1), keyFor(1), e);
        m.pop_back();
        return m;
    };
    const std::vector<Case> cases = {
        {"52 bytes, then the end of the stream", short52, End::endsStream},
        {"52 bytes, then a close without a close alert", short52, End::vanishes},
        {"over another connection's exporter",
         [](const Data&) { return *DeviceProof::make(deviceIDFor(1), keyFor(1), Data(32, 0x33)); }},
        {"another iPad's ID with this key",
         [](const Data& e) { return *DeviceProof::make(deviceIDFor(2), keyFor(1), e); }},
        {"wrong magic", edited(1, 0, 'X')},
        {"version 2", edited(1, 4, 2)},
        {"upper-case ID byte", edited(1, 7, 'A')},
        {"non-ASCII ID byte", edited(1, 7, 0xC3)},
        {"a registry that fails validation", proof(1), End::stays, broken},
        {"no registry at all", proof(1), End::stays, std::nullopt, false},
    };
    auto listener = deviceListener();
    for (const auto& c : cases) {
        // Set before the client connects, so the gate finds this case's registry when it checks
        // the proof.
        registry = c.registry ? c.registry : (c.keepRegistry ? std::optional(registryWith(2)) : std::nullopt);
        // Rejections pile up over the loop, so each case waits for one more than it started with.
        const auto before = rejected.size();
        // Declared outside the branch so that the peer lives until the checks of its case are
        // done.
        std::unique_ptr<VanishingPeer> peer;
        if (c.end == End::vanishes) {
            peer = std::make_unique<VanishingPeer>(
                WTS::clientParameters(deviceIDFor(1), keyFor(1), ServiceClass::bestEffort), *listener->port(), c.bytes);
        } else {
            sending(deviceClient(listener, 1), c.bytes, c.end == End::endsStream);
        }
        zd::testing::requireUntil(rt, [&] { return rejected.size() > before; });
        EXPECT_EQ(rejected.back().second, Rejection::invalidProof) << c.what;
        // Reporting a rejection is not enough: the gate must also have closed the connection.
        EXPECT_EQ(rejected.back().first->state(), ConnectionState::cancelled) << c.what;
    }
    EXPECT_TRUE(admitted.empty());
}

// The client holds the right key for both the handshake and the proof. The reason must be
// invalidProof and not handshakeFailed, which shows that the link came up and the record itself
// was refused.
TEST_F(DeviceProofGateTest, TheLegacyKeyNeverProvesADevice) {
    // A listener that also carries the shared pairing's key, as a misconfigured one might.
    auto listener = listen(WTS::serverParameters(registry->validatedCredentials(), ServiceClass::bestEffort),
                           [this](std::shared_ptr<Connection> c) { gate->accept(std::move(c)); });
    auto c = client(WTS::clientParameters(registryMacID, keyFor(999), ServiceClass::bestEffort), listener);
    sending(c, [](const Data& e) { return *DeviceProof::make(registryMacID, keyFor(999), e); });
    awaitOutcomes(1);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].second, Rejection::invalidProof);
}

TEST_F(DeviceProofGateTest, TransportFailuresAreNamed) {
    auto listener = deviceListener();
    // An identity the listener does not carry fails the handshake.
    started(client(WTS::clientParameters(deviceIDFor(7), keyFor(7), ServiceClass::bestEffort), listener));
    awaitOutcomes(1);
    EXPECT_EQ(rejected.back().second, Rejection::handshakeFailed);

    // A link that settled another suite is refused before a byte is read.
    auto other = listen(otherSuite({deviceIDFor(1), keyFor(1)}),
                        [this](std::shared_ptr<Connection> c) { gate->accept(std::move(c)); });
    // The proof is correct for this link, so the suite is the one thing left to refuse.
    sending(client(otherSuite({deviceIDFor(1), keyFor(1)}), other),
            [](const Data& e) { return *DeviceProof::make(deviceIDFor(1), keyFor(1), e); });
    awaitOutcomes(2);
    EXPECT_EQ(rejected.back().second, Rejection::insecureTransport);

    // The client goes away after the handshake without a proof.
    auto quitter = deviceClient(listener, 1);
    quitter->setStateHandler([q = quitter.get()](ConnectionState s, const std::optional<net::NetError>&) {
        // Ends the stream with no bytes at all. This counts as an invalid proof, not as a failed
        // connection.
        if (s == ConnectionState::ready) q->sendFinal({});
    });
    quitter->start(*queue);
    awaitOutcomes(3);
    EXPECT_EQ(rejected.back().second, Rejection::invalidProof);
    EXPECT_TRUE(admitted.empty());
}

// A limit below 1 becomes 1, so 0 and -3 both give 1. A time-out of 0 or -1 becomes the 5 second
// default.
TEST_F(DeviceProofGateTest, LimitsAndTimeOutsAreNormalised) {
    makeGate(0, 0);
    EXPECT_EQ(gate->limit(), 1);
    EXPECT_EQ(gate->timeout(), 5);
    makeGate(-3, -1);
    EXPECT_EQ(gate->limit(), 1);
    EXPECT_EQ(gate->timeout(), 5);
}

TEST_F(DeviceProofGateTest, ASilentClientTimesOutInVirtualTime) {
    auto listener = deviceListener();
    auto c = started(deviceClient(listener, 1));
    // The link must be up and in the gate's hands before the clock moves, or the handshake would
    // eat into the 4.9 seconds.
    zd::testing::requireUntil(rt, [&] { return reached(c, ConnectionState::ready) && accepted.size() == 1; });
    rt.advance(4.9);
    // Runs everything that is due, so that a rejection sent too early would show up in the next
    // check.
    zd::testing::requireUntil(rt, [&] { return rt.runReady() == 0; });
    EXPECT_TRUE(rejected.empty());
    // 4.9 + 0.2 = 5.1 seconds, just past the limit of 5.
    rt.advance(0.2);
    awaitOutcomes(1);
    EXPECT_EQ(rejected[0].second, Rejection::timeout);
    EXPECT_EQ(onQueue([&] { return gate->pendingCount(); }), 0u);
}

// The proof is correct and the link is healthy, so a gate relying on its timer alone could admit
// it. Expecting timeout here holds it to the clock.
TEST_F(DeviceProofGateTest, AValidProofVerifiedAfterTheDeadlineIsATimeOut) {
    auto listener = deviceListener();
    auto c = started(deviceClient(listener, 1));
    zd::testing::requireUntil(rt, [&] { return reached(c, ConnectionState::ready) && accepted.size() == 1; });
    // The clock passes the deadline without the time-out work getting its turn.
    rt.clock()->moveTo(rt.clock()->uptimeNanoseconds() + std::chrono::seconds(5));
    queue->sync([&] { c->send(*DeviceProof::make(deviceIDFor(1), keyFor(1), *WTS::exporter(*c))); });
    awaitOutcomes(1);
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].second, Rejection::timeout);
    EXPECT_TRUE(admitted.empty());
}

TEST_F(DeviceProofGateTest, AConnectionHandedInTwiceOrAlreadyStartedIsRefused) {
    auto listener = deviceListener();
    auto c = started(deviceClient(listener, 1));
    zd::testing::requireUntil(rt, [&] { return reached(c, ConnectionState::ready) && rt.runReady() == 0; });
    // The first session is waiting for its proof, so the second hand-in meets a connection that is
    // already running.
    ASSERT_EQ(onQueue([&] { return gate->pendingCount(); }), 1u);
    auto serverEnd = accepted[0];
    gate->accept(serverEnd);
    zd::testing::requireUntil(rt, [&] { return rejected.size() == 2; });
    // The second hand-in is refused and closes the connection under the first session's proof
    // read, which ends that session too.
    const std::set<Rejection> both{rejected[0].second, rejected[1].second};
    EXPECT_EQ(both, (std::set<Rejection>{Rejection::alreadyStarted, Rejection::connectionFailed}));

    auto startedElsewhere =
        client(WTS::clientParameters(deviceIDFor(1), keyFor(1), ServiceClass::bestEffort), listener);
    // The gate has not been given this connection before; being started by someone else is reason
    // enough to refuse it.
    startedElsewhere->start(*queue);
    gate->accept(startedElsewhere);
    awaitOutcomes(3);
    EXPECT_EQ(rejected[2].second, Rejection::alreadyStarted);
    EXPECT_EQ(onQueue([&] { return gate->pendingCount(); }), 0u);
}

TEST_F(DeviceProofGateTest, ASourcesNewcomerPastItsLimitIsRefusedAtAcceptAndNeverStarted) {
    makeGate(2, 5);
    auto listener = deviceListener();
    // An iPad on its own address whose handshake has not ended yet, then another address that
    // keeps connecting without a word of TLS.
    started(client(from("127.0.0.3", net::Parameters::plainTcp()), listener));
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 1 && rt.runReady() == 0; });
    for (int i = 0; i < 6; ++i) started(client(from("127.0.0.2", net::Parameters::plainTcp()), listener));
    // 1 + 6 = 7 accepted, and 6 - 2 = 4 rejected.
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 7 && rejected.size() == 4; });
    for (std::size_t i = 0; i < rejected.size(); ++i) {
        SCOPED_TRACE(i);
        // accepted[0] is the iPad's address and accepted[1] and [2] hold the places of .2, so the
        // refused ones begin at index 3.
        EXPECT_EQ(rejected[i].first, accepted[3 + i]) << "the newcomers, in turn";
        EXPECT_EQ(rejected[i].second, Rejection::capacity);
        EXPECT_FALSE(rejected[i].first->isStarted());
    }
    // One place for .3 and two for .2.
    EXPECT_EQ(onQueue([&] { return gate->pendingCount(); }), 3u);

    // The iPad's address keeps its own places: a second connection of it proves itself.
    auto c = client(from("127.0.0.3", WTS::clientParameters(deviceIDFor(1), keyFor(1), ServiceClass::bestEffort)),
                    listener);
    DeviceProofAdmission::sendProof(c, deviceIDFor(1), keyFor(1), [](bool) {});
    c->start(*queue);
    zd::testing::requireUntil(rt, [&] { return admitted.size() == 1; });
    EXPECT_EQ(admitted[0].second, deviceIDFor(1));
    EXPECT_EQ(rejected.size(), 4u);
}

// Three places for one address and four for silent connections together. When these four are
// taken, the address holding the most loses its oldest; if addresses are level, the oldest
// connection goes. The newcomer gets the freed place.
TEST_F(DeviceProofGateTest, AFullGateCostsTheSourceThatHoldsTheMostItsOldestAndNeverTheNewcomer) {
    gate = DeviceProofGate::make(
        *queue, 3, 5, [this] { return registry; },
        [this](std::shared_ptr<Connection> c, const std::string& id) { admitted.push_back({c, id}); },
        [this](std::shared_ptr<Connection> c, Rejection r) { rejected.push_back({c, r}); },
        KeylessPlaces::Limits{3, {4, 4, 4}});
    auto listener = deviceListener();
    // Opens one silent connection and lets the gate settle before returning, so the order in
    // accepted is the order of the calls. Returns the server end.
    const auto silentFrom = [&](const char* source) {
        const auto before = accepted.size();
        started(client(from(source, net::Parameters::plainTcp()), listener));
        zd::testing::requireUntil(rt, [&] { return accepted.size() == before + 1 && rt.runReady() == 0; });
        return accepted.back();
    };
    // Fills the four places: accepted[0], [1] and [3] belong to .2 and accepted[2] to .3.
    for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.2"}) silentFrom(source);
    EXPECT_TRUE(rejected.empty());

    // A new address takes the oldest place of the one that holds three.
    auto fromFour = silentFrom("127.0.0.4");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].first, accepted[0]);
    EXPECT_TRUE(fromFour->isStarted());
    // .2 still holds the most: its newcomer is let in for its own oldest.
    auto fromTwo = silentFrom("127.0.0.2");
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[1].first, accepted[1]);
    EXPECT_TRUE(fromTwo->isStarted());
    // Now every address holds one place but .2: the next costs .2 again, then the one that waited
    // longest, .3, and never the iPad that came last.
    silentFrom("127.0.0.5");
    auto ipad = silentFrom("127.0.0.6");
    ASSERT_EQ(rejected.size(), 4u);
    // .2 was down to accepted[3] and its latest newcomer, so .5 costs it accepted[3]. After that
    // four addresses hold one place each, and .6 takes the oldest, accepted[2].
    EXPECT_EQ(rejected[2].first, accepted[3]);
    EXPECT_EQ(rejected[3].first, accepted[2]);
    silentFrom("127.0.0.7");
    ASSERT_EQ(rejected.size(), 5u);
    EXPECT_EQ(rejected[4].first, fromFour);
    EXPECT_NE(ipad->state(), ConnectionState::cancelled);
    for (const auto& [c, r] : rejected) EXPECT_EQ(r, Rejection::capacity);
    EXPECT_EQ(onQueue([&] { return gate->pendingCount(); }), 4u);
}

TEST_F(DeviceProofGateTest, HandshakesUnderWayOutlastSilentNewcomersAndAProofPhaseOutlastsHandshakes) {
    // Four places for one address, and by stage two for silent connections, two for greeted ones
    // and one for the proof phase. A newcomer can push out a connection of its own stage, but not
    // one that has got further.
    gate = DeviceProofGate::make(
        *queue, 4, 5, [this] { return registry; },
        [this](std::shared_ptr<Connection> c, const std::string& id) { admitted.push_back({c, id}); },
        [this](std::shared_ptr<Connection> c, Rejection r) { rejected.push_back({c, r}); },
        KeylessPlaces::Limits{4, {2, 2, 1}});
    auto listener = deviceListener();
    // The count is the total accepted so far. Waiting for the queue to run dry lets the gate
    // finish placing the newest connection, whose server end is returned.
    const auto arrived = [&](std::size_t count) {
        zd::testing::requireUntil(rt, [&] { return accepted.size() == count && rt.runReady() == 0; });
        return accepted.back();
    };
    // The iPad, its handshake done and its proof not sent yet; a hello from another address,
    // answered.
    auto ipad = started(deviceClient(listener, 1));
    auto ipadEnd = arrived(1);
    zd::testing::requireUntil(rt, [&] { return reached(ipad, ConnectionState::ready); });
    auto answered = std::make_shared<std::size_t>(0);
    stalledHello(listener, "127.0.0.3", answered);
    auto greetedEnd = arrived(2);
    // The hello must be answered before the newcomers arrive. Until then its connection counts as
    // silent, and as the oldest of them it would be the first to go.
    zd::testing::requireUntil(rt, [&] { return *answered > 0 && rt.runReady() == 0; });

    // Silent newcomers from ever new addresses cost only each other.
    for (int i = 0; i < 5; ++i) {
        started(client(from("127.0.1." + std::to_string(i), net::Parameters::plainTcp()), listener));
        arrived(3 + static_cast<std::size_t>(i));
    }
    // Five newcomers for two silent places cost three: accepted[2], [3] and [4].
    ASSERT_EQ(rejected.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rejected[i].first, accepted[2 + i]) << "the oldest silent one";

    // Hellos from two more addresses: the greeted stage lets its oldest go, the proof phase nothing.
    stalledHello(listener, "127.0.0.4", answered);
    arrived(8);
    stalledHello(listener, "127.0.0.5", answered);
    arrived(9);
    // The hello from .4 first needs a silent place, which costs one more newcomer, the fourth
    // rejection. Once .5 is greeted as well, three share two greeted places, and the oldest, from
    // .3, is the fifth.
    zd::testing::requireUntil(rt, [&] { return rejected.size() == 5 && rt.runReady() == 0; });
    EXPECT_EQ(rejectionOf(greetedEnd), Rejection::capacity);
    EXPECT_FALSE(rejectionOf(ipadEnd));

    // The proof comes after all the pushing out, so admission shows that the iPad's session was
    // still intact.
    onQueue([&] { ipad->send(*deviceProofFor(*ipad, deviceIDFor(1), keyFor(1))); });
    zd::testing::requireUntil(rt, [&] { return admitted.size() == 1; });
    EXPECT_EQ(admitted[0].first, ipadEnd);
}

TEST_F(DeviceProofGateTest, CancelAllRejectsWaitingSessionsAndOnesStillOnTheirWay) {
    auto listener = deviceListener();
    started(deviceClient(listener, 1));
    started(deviceClient(listener, 2));
    // An accepted connection may not be registered in the gate yet, so the pending count is
    // awaited as well.
    zd::testing::requireUntil(rt, [&] { return accepted.size() == 2 && onQueue([&] { return gate->pendingCount(); }) == 2; });
    auto late = deviceClient(listener, 1);
    gate->accept(late);  // its hop is queued, not run
    gate->cancelAll();
    queue->sync([] {});  // the gate's next turn, after the hop
    ASSERT_EQ(rejected.size(), 3u);
    for (const auto& [c, r] : rejected) EXPECT_EQ(r, Rejection::cancelled);
    // The one still on its way is reported first: its hop runs ahead of the queued work that ends
    // the two waiting sessions, and finds itself cancelled already.
    EXPECT_EQ(rejected[0].first, late);
    EXPECT_FALSE(late->isStarted());
    EXPECT_EQ(onQueue([&] { return gate->pendingCount(); }), 0u);

    // The gate goes on working afterwards.
    auto c = deviceClient(listener, 1);
    DeviceProofAdmission::sendProof(c, deviceIDFor(1), keyFor(1), [](bool) {});
    c->start(*queue);
    // Three cancelled sessions and one new outcome.
    awaitOutcomes(4);
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].second, deviceIDFor(1));
}

// The callbacks write to the fixture, which is still there, so the session can report its end
// after the gate itself is gone.
TEST_F(DeviceProofGateTest, ReleasingTheGateCancelsItsSessions) {
    auto listener = deviceListener();
    started(deviceClient(listener, 1));
    // There must be a session in the gate before it is released, or there would be nothing to
    // cancel.
    zd::testing::requireUntil(rt, [&] { return onQueue([&] { return gate->pendingCount(); }) == 1; });
    gate.reset();
    queue->sync([] {});  // its sessions end on the queue
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].second, Rejection::cancelled);
}

TEST_F(DeviceProofGateTest, SendProofReportsFalseOnceWhenTheLinkFailsBeforeReady) {
    auto listener = deviceListener();
    // The listener does not know this identity: the handshake fails.
    auto c = client(WTS::clientParameters(deviceIDFor(9), keyFor(9), ServiceClass::bestEffort), listener);
    std::vector<bool> sent;
    DeviceProofAdmission::sendProof(c, deviceIDFor(9), keyFor(9), [&](bool ok) { sent.push_back(ok); });
    c->start(*queue);
    zd::testing::requireUntil(rt, [&] { return !sent.empty() && !rejected.empty(); });
    // Gives a second report the chance to arrive, so that the list of one really means once.
    rt.runReady();
    EXPECT_EQ(sent, std::vector<bool>{false});
    EXPECT_EQ(c->state(), ConnectionState::cancelled);

    // A bad credential never sends anything either.
    auto bad = deviceClient(listener, 1);
    std::vector<bool> badSent;
    // The link itself would work, since it uses the credentials of iPad 1; the malformed ID is
    // what prevents a proof.
    DeviceProofAdmission::sendProof(bad, "NOT-AN-ID", keyFor(1), [&](bool ok) { badSent.push_back(ok); });
    bad->start(*queue);
    zd::testing::requireUntil(rt, [&] { return !badSent.empty(); });
    EXPECT_EQ(badSent, std::vector<bool>{false});
}

}  // namespace
}  // namespace zd::shared::testing
