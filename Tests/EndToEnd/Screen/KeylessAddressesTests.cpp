// Peers without a key spread over hundreds of addresses, IPv4 and IPv6, against the real programs
// (KeylessPeersWorld.hpp): more addresses than any pool has places, so that every source holds one
// and only how the pools choose among equals keeps the paired iPad in. The iPad tries each
// listener straight and again through a path that delays each way by 50 ms, so that its handshake
// lasts as long as one over Wi-Fi. The four services are tried at once, one listener each (the
// services' shared-pairing listeners, then their per-device ones), each under an attack of its
// own.
#include <future>

#include "Tests/EndToEnd/Screen/KeylessPeersWorld.hpp"

namespace zd::endtoend::testing {
namespace {

using zd::testing::KeylessPeers;

constexpr double wirelessDelay = 0.05;

// How long a churned connection is held: a second, or in the sanitized build as long as the
// listener lets it, so that its slower churns still keep every pool full.
constexpr double churnedFor = sanitizedPrograms ? 2 * handshakeTimeout : 1;
// The Mac, the iPad and the relay of its slow path on IPv6, in one /64 with the attackers.
constexpr const char* macAddress6 = "fd00:5a::1";
constexpr const char* ipadAddress6 = "fd00:5a::2";
constexpr const char* relayAddress6 = "fd00:5a::60";

struct Attack {
    std::vector<std::string> from;
    KeylessPeers::Plan plan;
    // Connections it has made at a listener before the iPad tries there.
    std::size_t first = 0;
    // The Mac's address it aims at; empty for the one the iPad uses.
    std::string mac;
};

class KeylessAddressesTest : public KeylessPeersTest {
protected:
    // Adds the addresses to loopback, one /64 for IPv6.
    void addIPv6(const std::vector<std::string>& addresses) {
        std::string batch;
        for (const auto& a : addresses) batch += "address add " + a + "/64 dev lo nodad\n";
        const auto file = folder.path() / "ipv6.batch";
        files::writeFileAtomic(file, batch);
        const auto end = zd::testing::runProgram("/bin/sh", {"-c", "exec ip -batch \"$1\"", "sh", file.string()},
                                                 {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
        ASSERT_EQ(end.status, 0) << end.err;
    }

    // How many of 16 tries each listener served, straight and over the slow path, while each is
    // attacked by the attacks given, all aimed at it.
    std::map<std::string, int> servedUnder(const std::vector<Attack>& attacks, const IPadPath& straight) {
        std::map<std::string, int> counts;
        for (const bool perDevice : {false, true}) {
            std::vector<const MacListener*> round;
            for (const auto& listener : macListeners)
                if (listener.perDevice == perDevice) round.push_back(&listener);
            std::vector<std::unique_ptr<KeylessPeers>> peers;
            for (const auto* listener : round)
                for (const auto& attack : attacks)
                    peers.push_back(std::make_unique<KeylessPeers>(
                        attack.from, KeylessPeers::Target{attack.mac.empty() ? straight.mac : attack.mac, listener->port},
                        attack.plan));
            for (std::size_t i = 0; i < peers.size(); ++i)
                EXPECT_TRUE(peers[i]->waitUntilConnected(attacks[i % attacks.size()].first));
            std::vector<std::future<std::pair<int, int>>> tried;
            for (const auto* listener : round) {
                tried.push_back(std::async(std::launch::async, [this, listener, straight] {
                    IPadPath slow = straight;
                    slow.oneWayDelay = wirelessDelay;
                    std::pair<int, int> n{0, 0};
                    for (int i = 0; i < tries; ++i) n.first += served(*listener, straight);
                    for (int i = 0; i < tries; ++i) n.second += served(*listener, slow);
                    return n;
                }));
            }
            for (std::size_t i = 0; i < round.size(); ++i) {
                const auto [direct, delayed] = tried[i].get();
                counts[std::string(round[i]->name)] = direct;
                counts[std::string(round[i]->name) + ", 50 ms each way"] = delayed;
            }
        }
        return counts;
    }
    static std::map<std::string, int> allServedBothWays() {
        std::map<std::string, int> all;
        for (const auto& listener : macListeners) {
            all[listener.name] = tries;
            all[std::string(listener.name) + ", 50 ms each way"] = tries;
        }
        return all;
    }
    // A churn of `perSecond`; the iPad tries once a second of it has come.
    static Attack churn(std::vector<std::string> from, std::size_t perSecond,
                        KeylessPeers::Kind kind = KeylessPeers::Kind::churn) {
        return Attack{std::move(from), {kind, perSecond, churnedFor}, perSecond};
    }
    // `addresses` of loopback's, each holding what one source may (8 at the video service and the
    // bridge, 4 and 8 at the status server).
    static Attack holders(std::size_t addresses) {
        const std::size_t held = addresses * shared::PerDeviceListenerSet::defaultAdmissionLimit;
        return Attack{zd::testing::addresses("127.0.4.0", addresses), {KeylessPeers::Kind::hold, held}, held};
    }
    std::vector<std::string> attackersOfTheIPv6Prefix() {
        auto attackers = zd::testing::addresses("fd00:5a::1:0", 1024);
        auto all = attackers;
        all.insert(all.end(), {macAddress6, ipadAddress6, relayAddress6});
        addIPv6(all);
        return attackers;
    }
    static IPadPath ipv6Path() { return {macAddress6, ipadAddress6, 0, relayAddress6}; }
};

#ifndef ZD_SANITIZED_PROGRAMS
// A suite each, so that each runs alone and in time.
using KeylessIPv4Addresses = KeylessAddressesTest;
using KeylessIPv6Addresses = KeylessAddressesTest;
using KeylessHoldersBesideChurn = KeylessAddressesTest;
using KeylessStalledHellos = KeylessAddressesTest;

TEST_F(KeylessIPv4Addresses, ASilentChurnOverHundredsOfAddressesKeepsThePairedIPadOutOfNoListener) {
    zd::testing::FolderWrites writes(registryFolder());
    for (const std::size_t addresses : {256u, 1024u}) {
        for (const std::size_t perSecond : {1000u, 3000u}) {
            SCOPED_TRACE(std::to_string(perSecond) + " a second over " + std::to_string(addresses) + " addresses");
            EXPECT_EQ(servedUnder({churn(zd::testing::addresses("127.0.4.0", addresses), perSecond)}, {}),
                      allServedBothWays());
        }
    }
    expectOnlyTheIPadsRecords(writes);
}

TEST_F(KeylessIPv6Addresses, ASilentChurnOverAThousandAddressesOfTheIPadsPrefixKeepsItOutOfNoListener) {
    const auto attackers = attackersOfTheIPv6Prefix();
    zd::testing::FolderWrites writes(registryFolder());
    for (const std::size_t perSecond : {1000u, 3000u}) {
        SCOPED_TRACE(std::to_string(perSecond) + " a second");
        EXPECT_EQ(servedUnder({churn(attackers, perSecond)}, ipv6Path()), allServedBothWays());
    }
    expectOnlyTheIPadsRecords(writes);
}

TEST_F(KeylessHoldersBesideChurn, HundredsOfAddressesAtTheirLimitAndAChurnKeepThePairedIPadOutOfNoListener) {
    zd::testing::FolderWrites writes(registryFolder());
    // 256 addresses at their limit, while a thousand a second come from 256 more.
    EXPECT_EQ(servedUnder({holders(256), churn(zd::testing::addresses("127.0.8.0", 256), 1000)}, {}),
              allServedBothWays());
    expectOnlyTheIPadsRecords(writes);
}

TEST_F(KeylessStalledHellos, AChurnOfHellosThatStallKeepsThePairedIPadOutOfNoListener) {
    zd::testing::FolderWrites writes(registryFolder());
    EXPECT_EQ(
        servedUnder({churn(zd::testing::addresses("127.0.4.0", 256), 1000, KeylessPeers::Kind::stalledHello)}, {}),
        allServedBothWays());
    expectOnlyTheIPadsRecords(writes);
}
#else
// The sanitized programs (see asBuilt) take these attacks only at a fraction of the product's
// rates, where a churn of 3,000 a second differs from one of 1,000 only in how soon they run out
// of CPU, and the iPad's tries over the slow path take their time at any rate. So here the attacks
// come all at once, at rates that together keep every pool full (a pool's first stage, 128 places
// at most, fills at 26 a second as each silent connection goes at the handshake time-out), and the
// iPad tries on the attackers' IPv6 prefix.
using KeylessAttacksAtOnce = KeylessAddressesTest;

TEST_F(KeylessAttacksAtOnce, ChurnsOverAThousandAddressesOfEachFamilyHoldersAndStalledHellosKeepThePairedIPadIn) {
    auto ipv6 = churn(attackersOfTheIPv6Prefix(), 20);
    auto ipv4 = churn(zd::testing::addresses("127.0.8.0", 1024), 20);
    ipv4.mac = macAddress;
    auto stalled = churn(zd::testing::addresses("127.0.16.0", 256), 20, KeylessPeers::Kind::stalledHello);
    stalled.mac = macAddress;
    auto held = holders(8);
    held.mac = macAddress;
    zd::testing::FolderWrites writes(registryFolder());
    EXPECT_EQ(servedUnder({ipv6, ipv4, stalled, held}, ipv6Path()), allServedBothWays());
    expectOnlyTheIPadsRecords(writes);
}
#endif

}  // namespace
}  // namespace zd::endtoend::testing
