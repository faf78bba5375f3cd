/*
 * Tests the transport profile for wireless links, which is TLS with pre-shared keys, one fixed
 * version and one fixed cipher suite. The first tests look only at the parameters and queries and
 * need no handshake. The fixture's tests then connect real clients to a listener on the loopback
 * and compare how both ends settle. They separate a handshake that is refused from one that
 * succeeds with other settings, which negotiatedSecurely must still turn down.
 */
#include <gtest/gtest.h>

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Tests/Shared/Net/Loopback.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using net::ServiceClass;

TEST(TransportSecurityProfile, BuildersRefuseInvalidCredentialsWithAnError) {
    struct Case {
        const char* why;
        std::string identity;
        Data key;
    };
    // A valid identity is 16 lower-case hexadecimal characters and a valid key has 32 bytes. The
    // cases with a space and with a non-ASCII character are 16 bytes long too, so a check of the
    // length alone would let them through.
    const std::vector<Case> cases = {
        {"upper-case hexadecimal", "0123456789ABCDEF", pskFor(1)},
        {"15 characters", "0123456789abcde", pskFor(1)},
        {"17 characters", "0123456789abcdef0", pskFor(1)},
        {"a space", "0123456789abcde ", pskFor(1)},
        {"non-ASCII", "0123456789abcd\xc3\xa9", pskFor(1)},
        {"31-byte key", "0123456789abcdef", Data(31, 1)},
        {"33-byte key", "0123456789abcdef", Data(33, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(WTS::clientParameters(c.identity, c.key, ServiceClass::bestEffort), WTS::Error) << c.why;
        // One bad credential among good ones spoils the whole list.
        EXPECT_THROW(WTS::serverParameters({credentialFor(1), {c.identity, c.key}}, ServiceClass::bestEffort), WTS::Error)
            << c.why;
    }
    // The builder that takes a pairing applies the same check, and a single upper-case letter at
    // the end is enough to fail it.
    EXPECT_THROW(WTS::parameters(WirelessPairing{"0123456789abcdeF", pskFor(1)}), WTS::Error);
}

TEST(TransportSecurityProfile, BothSidesCarryTheSameProfile) {
    const auto server = WTS::serverParameters({credentialFor(1), credentialFor(2)}, ServiceClass::bestEffort);
    const auto client = WTS::parameters(WirelessPairing{identityFor(3), pskFor(3)});
    // A server without credentials can still be built. It carries the full profile and simply has
    // no keys.
    const auto empty = WTS::serverParameters({}, ServiceClass::interactiveVideo);
    for (const auto* p : {&server, &client, &empty}) {
        ASSERT_TRUE(p->tls);
        // The equal minimum and maximum leave no choice of version, and the single suite below
        // leaves none there either.
        EXPECT_EQ(p->tls->options().minVersion, 0x0303);
        EXPECT_EQ(p->tls->options().maxVersion, 0x0303);
        EXPECT_EQ(p->tls->options().cipherSuites, std::vector<std::uint16_t>{0x00A8});
        EXPECT_TRUE(p->tcp.noDelay);
        EXPECT_EQ(p->tcp.connectionTimeout, 15);
        EXPECT_TRUE(p->includePeerToPeer);
    }
    ASSERT_EQ(server.tls->options().psks.size(), 2u);
    EXPECT_EQ(server.tls->options().psks[1].identity, identityFor(2));
    // No service class was passed for this client. The builder that takes a pairing chooses it.
    EXPECT_EQ(client.serviceClass, ServiceClass::interactiveVideo);
    EXPECT_EQ(client.tls->options().psks.at(0).key, pskFor(3));
    EXPECT_TRUE(empty.tls->options().psks.empty());
}

TEST(TransportSecurityProfile, QueriesOfConnectionsWithoutAHandshake) {
    // The connection is made but not started, so there is no negotiated session to ask about.
    auto c = Connection::make({"127.0.0.1", 9}, WTS::clientParameters(identityFor(1), pskFor(1), ServiceClass::bestEffort));
    EXPECT_FALSE(WTS::negotiatedSecurely(*c));
    EXPECT_FALSE(WTS::exporter(*c));
    EXPECT_TRUE(WTS::pathInterfaces(std::nullopt).empty());
    EXPECT_TRUE(WTS::isUnknownIdentity(net::NetError::tls(-9864, {})));
    EXPECT_FALSE(WTS::isUnknownIdentity(net::NetError::tls(-9824, {})));
    // The same number as above, but as a POSIX error. Both the kind of the error and its code have
    // to match.
    EXPECT_FALSE(WTS::isUnknownIdentity(net::NetError::posix(-9864)));
}

class TransportSecurity : public Loopback {
protected:
    struct Ends {
        StateChange client;
        StateChange server;
        std::shared_ptr<Connection> clientConnection;
        std::shared_ptr<Connection> serverConnection;
    };
    // Where a handshake of this client with the listener settles, on both ends.
    Ends handshake(const Listener& listener, net::Parameters client) {
        auto [c, clientStates] = connect(std::move(client), *listener.port());
        auto server = nextAccepted();
        const auto clientEnd = settled(*clientStates);
        return Ends{clientEnd, settled(*server.states), c, server.connection};
    }
};

// One listener holds three keys, and each client offers just one of them. The server has to pick
// the key by the identity it is sent, not by its place in the list.
TEST_F(TransportSecurity, ServerWithThreeKeysAdmitsEachIdentityAndBothEndsExportTheSameValue) {
    const std::vector<CredentialPair> keys = {credentialFor(1), credentialFor(2), credentialFor(3)};
    auto listener = listen(WTS::serverParameters(keys, ServiceClass::bestEffort));
    ASSERT_EQ(lastListenerState, ListenerState::ready);
    std::vector<Data> exporters;
    for (const auto& key : keys) {
        auto [client, clientStates] =
            connect(WTS::clientParameters(key.identity, key.key, ServiceClass::bestEffort), *listener->port());
        auto server = nextAccepted();
        ASSERT_EQ(settled(*clientStates).state, ConnectionState::ready) << key.identity;
        ASSERT_EQ(settled(*server.states).state, ConnectionState::ready) << key.identity;

        EXPECT_TRUE(WTS::negotiatedSecurely(*client));
        EXPECT_TRUE(WTS::negotiatedSecurely(*server.connection));
        const auto mine = WTS::exporter(*client);
        const auto theirs = WTS::exporter(*server.connection);
        ASSERT_TRUE(mine && theirs);
        EXPECT_EQ(mine->size(), 32u);
        // Both ends derive the value from the same session, so equal values show that they share
        // it without its having been sent.
        EXPECT_EQ(*mine, *theirs);
        exporters.push_back(*mine);
        // This is the name of the loopback interface on Linux.
        EXPECT_EQ(WTS::pathInterfaces(client->currentPath()), std::vector<std::string>{"lo"});
    }
    // Each session has its own keying material.
    EXPECT_NE(exporters[0], exporters[1]);
    EXPECT_NE(exporters[1], exporters[2]);
}

TEST_F(TransportSecurity, AnIdentityTheServerDoesNotCarryIsUnknown) {
    auto listener = listen(WTS::serverParameters({credentialFor(1)}, ServiceClass::bestEffort));
    const auto ends = handshake(*listener, WTS::clientParameters(identityFor(9), pskFor(9), ServiceClass::bestEffort));
    ASSERT_EQ(ends.client.state, ConnectionState::failed);
    ASSERT_EQ(ends.server.state, ConnectionState::failed);
    // The refusal has to be recognisable at both ends: the server finds no key for the identity,
    // and the client must be able to tell this from a wrong key.
    EXPECT_TRUE(WTS::isUnknownIdentity(*ends.client.error)) << ends.client.error->description();
    EXPECT_TRUE(WTS::isUnknownIdentity(*ends.server.error)) << ends.server.error->description();
    EXPECT_FALSE(WTS::exporter(*ends.clientConnection));
}

TEST_F(TransportSecurity, AKnownIdentityWithTheWrongKeyFailsButIsNotUnknown) {
    auto listener = listen(WTS::serverParameters({credentialFor(1)}, ServiceClass::bestEffort));
    // The identity is known but comes with the key of another, so the server finds a key and the
    // two ends then derive different secrets.
    const auto ends = handshake(*listener, WTS::clientParameters(identityFor(1), pskFor(2), ServiceClass::bestEffort));
    ASSERT_EQ(ends.client.state, ConnectionState::failed);
    ASSERT_EQ(ends.server.state, ConnectionState::failed);
    // Either end may be the first to notice the mismatch, so only one of them is required to
    // report a TLS error. What counts is that neither calls the identity unknown.
    EXPECT_TRUE(ends.client.error->isTls() || ends.server.error->isTls());
    EXPECT_FALSE(WTS::isUnknownIdentity(*ends.client.error));
    EXPECT_FALSE(WTS::isUnknownIdentity(*ends.server.error));
}

// A client built outside the profile, with the profile's credential.
net::Parameters deviantClient(std::uint16_t minVersion, std::uint16_t maxVersion, std::vector<std::uint16_t> suites) {
    net::TlsOptions tls;
    // The credential is one that the server knows, so a refusal can only come from the version or
    // the suite.
    tls.psks = {{identityFor(1), pskFor(1)}};
    tls.minVersion = minVersion;
    tls.maxVersion = maxVersion;
    tls.cipherSuites = std::move(suites);
    return net::Parameters::withTls(std::move(tls));
}

TEST_F(TransportSecurity, ClientsOfferingOnlyTls13OrAnotherSuiteAreRefused) {
    struct Case {
        const char* why;
        net::Parameters client;
    };
    const std::vector<Case> cases = {
        {"TLS 1.3 only", deviantClient(0x0304, 0x0304, {0x1301})},
        {"PSK with AES-256", deviantClient(0x0303, 0x0303, {0x00A9})},
        {"PSK with ChaCha20", deviantClient(0x0303, 0x0303, {0xCCAB})},
    };
    // A single listener serves all the cases, which also shows that it goes on accepting after
    // refusing a client.
    auto listener = listen(WTS::serverParameters({credentialFor(1)}, ServiceClass::bestEffort));
    for (const auto& c : cases) {
        const auto ends = handshake(*listener, c.client);
        EXPECT_EQ(ends.client.state, ConnectionState::failed) << c.why;
        EXPECT_EQ(ends.server.state, ConnectionState::failed) << c.why;
        ASSERT_TRUE(ends.server.error) << c.why;
        // The kind of error is checked at the server only, as the refusal is its decision. For the
        // client it is enough that the connection failed.
        EXPECT_TRUE(ends.server.error->isTls()) << c.why << ": " << ends.server.error->description();
        EXPECT_FALSE(WTS::negotiatedSecurely(*ends.serverConnection)) << c.why;
    }
}

TEST_F(TransportSecurity, LinksThatSettledAnotherProfileAreNotSecure) {
    struct Case {
        const char* why;
        std::uint16_t version;
        std::uint16_t suite;
    };
    // The first case differs from the profile in version and suite, the second in the suite alone,
    // so a check of the version would not be enough.
    for (const Case c : {Case{"TLS 1.3", 0x0304, 0x1301}, Case{"another suite", 0x0303, 0x00A9}}) {
        // Both ends use the same settings from outside the profile, so the handshake succeeds and
        // only the query can tell the link from a proper one.
        auto listener = listen(deviantClient(c.version, c.version, {c.suite}));
        auto [client, clientStates] = connect(deviantClient(c.version, c.version, {c.suite}), *listener->port());
        auto server = nextAccepted();
        ASSERT_EQ(settled(*clientStates).state, ConnectionState::ready) << c.why;
        ASSERT_EQ(settled(*server.states).state, ConnectionState::ready) << c.why;
        const auto metadata = client->tlsMetadata();
        ASSERT_TRUE(metadata);
        // Confirms that the link really settled on these values, so that the refusals below are
        // not due to missing metadata.
        EXPECT_EQ(metadata->protocolVersion, c.version);
        EXPECT_EQ(metadata->cipherSuite, c.suite);
        EXPECT_FALSE(WTS::negotiatedSecurely(*client)) << c.why;
        EXPECT_FALSE(WTS::negotiatedSecurely(*server.connection)) << c.why;
    }
}

}  // namespace
}  // namespace zd::shared::testing
