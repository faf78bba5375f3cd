/*
 * Checks how a credential for one Mac determines the service names, ports and transport parameters
 * used to reach it. A credential comes in two kinds: a shared one, whose identity is the Mac's own
 * id, and a per-device one, which carries a device id. The kind selects the name prefix and the
 * port range, while the service type is the same for both. Construction accepts damaged values,
 * and the check happens when parameters are built.
 */
#include <gtest/gtest.h>

#include "Shared/Companion/MacCatalog.hpp"
#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared::testing {
namespace {

using MCS = MacConnectionService;

// The two ids differ, so a service name built from the device id in place of the Mac id would fail
// the table below.
const std::string mac = "0123456789abcdef";
const std::string device = "a000000000000001";

MacConnectionCredential legacy() { return {mac, mac, Data(32, 1)}; }
// The device id appears twice, as the identity and as the last argument; that last argument is
// what marks the credential as per-device.
MacConnectionCredential perDevice() { return {mac, device, Data(32, 2), device}; }

TEST(MacConnectionCredential, NamesTypesAndPortsOfEveryService) {
    struct Row {
        MCS service;
        // Empty for a service that has a port but no advertised type or name, as with usbVideo.
        std::optional<std::string_view> type;
        std::optional<std::string> legacyName, perDeviceName;
        std::uint16_t legacyPort, perDevicePort;
    };
    // Per-device ports sit 100 above the shared ones, for example 51989 and 52089, so both kinds
    // can be served side by side. Relay and handoff share an instance name and are told apart by
    // type.
    const Row rows[] = {
        {MCS::relay, "_zendrift-p2p._tcp", "zendrift-" + mac, "orvo2-" + mac, 51989, 52089},
        {MCS::handoff, "_zendrift-hf._tcp", "zendrift-" + mac, "orvo2-" + mac, 51990, 52090},
        {MCS::video, "_zendrift-video._tcp", "zendrift-video-" + mac, "orvo2-video-" + mac, 51991, 52091},
        {MCS::status, "_orvo-state._tcp", "orvo-state-" + mac, "orvo2-state-" + mac, 51994, 52094},
        {MCS::usbVideo, std::nullopt, std::nullopt, std::nullopt, 51992, 52092},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(rawValue(r.service));
        EXPECT_EQ(MacConnectionCredential::serviceType(r.service), r.type);
        EXPECT_EQ(legacy().serviceName(r.service), r.legacyName);
        EXPECT_EQ(perDevice().serviceName(r.service), r.perDeviceName);
        EXPECT_EQ(legacy().port(r.service), r.legacyPort);
        EXPECT_EQ(perDevice().port(r.service), r.perDevicePort);
        // The raw name must lead back to the same service; the loop at the end shows that letter
        // case and trailing blanks are not forgiven.
        EXPECT_EQ(macConnectionService(rawValue(r.service)), r.service);
    }
    EXPECT_EQ(MacConnectionCredential::legacyRelayPort, 51989);
    EXPECT_EQ(MacConnectionCredential::legacyHandoffPort, 51990);
    for (const char* raw : {"", "Status", "usbvideo", "status "}) EXPECT_EQ(macConnectionService(raw), std::nullopt) << raw;
}

TEST(MacConnectionCredential, FromACatalogueRecordAndItsTransportParameters) {
    // With no device id in the record, the pairing id serves as both Mac id and identity.
    const KnownMac shared(WirelessPairing{mac, Data(32, 3)}, "Mac", "", "", false);
    const MacConnectionCredential fromShared(shared);
    EXPECT_EQ(fromShared, MacConnectionCredential(mac, mac, Data(32, 3)));
    EXPECT_FALSE(fromShared.isPerDevice());

    // The last argument is the record's device id, which replaces the pairing id as the identity
    // while the key still comes from the pairing.
    const KnownMac own(WirelessPairing{mac, Data(32, 4)}, "Mac", "", "", false, std::nullopt, device);
    const MacConnectionCredential fromOwn(own);
    EXPECT_EQ(fromOwn, MacConnectionCredential(mac, device, Data(32, 4), device));
    EXPECT_TRUE(fromOwn.isPerDevice());

    EXPECT_TRUE(fromOwn.isUsable());
    EXPECT_NO_THROW(fromOwn.clientParameters(net::ServiceClass::bestEffort));
    EXPECT_NO_THROW(fromOwn.usbServerParameters(net::ServiceClass::interactiveVideo));
    // Stored credentials are not checked on the way in; building parameters from a damaged one is
    // refused with an error, never a crash.
    for (const auto& damaged : {MacConnectionCredential(mac, "A000000000000001", Data(32, 1)),
                                MacConnectionCredential(mac, mac, Data(31, 1)),
                                MacConnectionCredential(mac, "", Data(32, 1))}) {
        // The three damaged credentials have an upper-case identity, a 31-byte key and an empty
        // identity. isUsable() has to agree with both parameter builders, so a caller can ask
        // first and avoid the error.
        EXPECT_FALSE(damaged.isUsable());
        EXPECT_EQ(caseThrown<WirelessTransportSecurity::Error>(
                      [&] { damaged.clientParameters(net::ServiceClass::bestEffort); }),
                  TransportSecurityErrorCase::invalidCredential);
        EXPECT_EQ(caseThrown<WirelessTransportSecurity::Error>(
                      [&] { damaged.usbServerParameters(net::ServiceClass::bestEffort); }),
                  TransportSecurityErrorCase::invalidCredential);
    }
}

}  // namespace
}  // namespace zd::shared::testing
