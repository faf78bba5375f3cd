/*
 * Builds the network parameters for both ends of a link and checks what a finished handshake
 * settled. The public builders validate their credentials and throw before they reach
 * tunnelParameters, which checks nothing itself. negotiatedSecurely compares the outcome with the
 * same constants that the parameters were built from, so a change to the profile reaches both.
 */
#include "Shared/Trust/WirelessTransportSecurity.hpp"

#include "Shared/Pairing/PairingText.hpp"

namespace zd::shared {

std::string_view description(TransportSecurityErrorCase) { return "无线连接的预共享密钥凭据无效。"; }

namespace WirelessTransportSecurity {

namespace {

bool isValidCredential(std::string_view identity, const Data& key) {
    return isPairingIdentifier(identity) && key.size() == WirelessPairing::keyBytes;
}

net::Parameters tunnelParameters(const std::vector<CredentialPair>& credentials, net::ServiceClass serviceClass) {
    net::TlsOptions tls;
    for (const auto& c : credentials) tls.psks.push_back({c.identity, c.key});
    // Equal lower and upper bounds leave the handshake a single version to settle on.
    tls.minVersion = protocolVersion;
    tls.maxVersion = protocolVersion;
    tls.cipherSuites = {cipher};
    net::TcpOptions tcp;
    tcp.noDelay = true;
    tcp.connectionTimeout = connectionTimeout;
    auto p = net::Parameters::withTls(std::move(tls), tcp);
    p.includePeerToPeer = true;
    p.serviceClass = serviceClass;
    return p;
}

}  // namespace

net::Parameters serverParameters(const std::vector<CredentialPair>& credentials, net::ServiceClass serviceClass) {
    // One invalid credential fails the whole list; the valid ones are not used without it.
    for (const auto& c : credentials)
        if (!isValidCredential(c.identity, c.key)) throw Error(TransportSecurityErrorCase::invalidCredential);
    return tunnelParameters(credentials, serviceClass);
}

net::Parameters clientParameters(std::string_view identity, const Data& key, net::ServiceClass serviceClass) {
    if (!isValidCredential(identity, key)) throw Error(TransportSecurityErrorCase::invalidCredential);
    return tunnelParameters({CredentialPair{std::string(identity), key}}, serviceClass);
}

net::Parameters parameters(const WirelessPairing& pairing, net::ServiceClass serviceClass) {
    // The record is checked as a whole here; clientParameters then checks its id and key again.
    if (!pairing.isValid()) throw Error(TransportSecurityErrorCase::invalidCredential);
    return clientParameters(pairing.id, pairing.key, serviceClass);
}

bool negotiatedSecurely(const net::Connection& connection) {
    // Without TLS metadata the answer is false, so a connection that reports none is not taken for
    // one with the profile.
    const auto metadata = connection.tlsMetadata();
    return metadata && metadata->protocolVersion == protocolVersion && metadata->cipherSuite == cipher;
}

std::optional<Data> exporter(const net::Connection& connection) {
    auto value = connection.exportKeyingMaterial(exporterLabel, exporterLength);
    // A result of another length counts as a failed export, so callers get exactly exporterLength
    // bytes or nothing.
    if (!value || value->size() != exporterLength) return std::nullopt;
    return value;
}

bool isUnknownIdentity(const net::NetError& error) {
    // The kind is tested first, because the same number may mean something else in an error that
    // is not from TLS.
    return error.isTls() && error.code == net::TlsStatus::unknownIdentity;
}

std::vector<std::string> pathInterfaces(const std::optional<net::NetworkPath>& path) {
    if (!path) return {};
    return path->interfaces;
}

}  // namespace WirelessTransportSecurity

}  // namespace zd::shared
