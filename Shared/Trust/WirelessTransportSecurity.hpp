#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/NetError.hpp"
#include "Shared/Net/Parameters.hpp"
#include "Shared/Pairing/CaseError.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"

namespace zd::shared {

enum class TransportSecurityErrorCase { invalidCredential };
std::string_view description(TransportSecurityErrorCase c);

// The one transport profile of every wireless link to an iPad: TLS 1.2 over TCP, authenticated
// only by a pre-shared key (identity: 16 characters of "0123456789abcdef"; key: 32 bytes), with
// the single suite TLS_PSK_WITH_AES_128_GCM_SHA256, no certificate, no session tickets, no
// renegotiation; TCP no-delay and a 15 s connection time-out. Server and client are built by the
// same routine and differ only in how many keys they carry.
namespace WirelessTransportSecurity {

using Error = CaseError<TransportSecurityErrorCase>;

inline constexpr std::uint16_t cipher = 0x00A8;
inline constexpr std::uint16_t protocolVersion = 0x0303;
inline constexpr double connectionTimeout = 15;
inline constexpr std::size_t exporterLength = 32;
// The RFC 5705 label of the device proof's keying material; the iPad side uses the same bytes.
inline constexpr std::string_view exporterLabel = "EXPORTER-zendrift-psk-link";
static_assert(exporterLabel.size() == 26);

// One key per credential, in list order; the server picks the key by the identity the client
// offers. An empty list accepts nobody. Throws Error when any credential is invalid.
net::Parameters serverParameters(const std::vector<CredentialPair>& credentials, net::ServiceClass serviceClass);
// Throws Error when the identity or the key is invalid.
net::Parameters clientParameters(std::string_view identity, const Data& key, net::ServiceClass serviceClass);
// The client parameters of a shared pairing record; throws Error unless it isValid().
net::Parameters parameters(const WirelessPairing& pairing,
                           net::ServiceClass serviceClass = net::ServiceClass::interactiveVideo);

// True only when the handshake settled TLS 1.2 with the profile's suite.
bool negotiatedSecurely(const net::Connection& connection);
// The 32 bytes of keying material the device proof binds to; absent before the handshake
// finished or when the export fails.
std::optional<Data> exporter(const net::Connection& connection);
// True exactly for the TLS failure of an identity the server does not know.
bool isUnknownIdentity(const net::NetError& error);
// The interface names of a path, in its order; none without a path.
std::vector<std::string> pathInterfaces(const std::optional<net::NetworkPath>& path);

}  // namespace WirelessTransportSecurity

}  // namespace zd::shared
