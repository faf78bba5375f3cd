#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Net/Endpoint.hpp"
#include "Support/Base64.hpp"
#include "Support/Error.hpp"

namespace zd::shared::net {

// Options that cannot be built (an unknown cipher suite, an impossible version range, a PSK that
// is empty or too long). The builders throw it instead of stopping the process, so a listener
// built from outside data fails as a creation error.
class ParametersError : public Error {
public:
    using Error::Error;
};

// How the traffic is marked for the network (IP DSCP).
enum class ServiceClass { bestEffort, interactiveVideo };

struct TcpOptions {
    bool noDelay = true;
    // Seconds from start until the connection must be ready (TCP connect and TLS handshake);
    // past it the connection fails with ETIMEDOUT. Zero or less: no limit.
    double connectionTimeout = 15;
};

struct PskCredential {
    std::string identity;  // sent as its bytes, without a terminator
    Data key;
};

struct TlsOptions {
    // Client: the first credential is offered. Server: the key is chosen by the identity the client
    // offers; an identity that is not listed fails the handshake as an unknown identity.
    std::vector<PskCredential> psks;
    // Protocol numbers as on the wire: 0x0303 is TLS 1.2, 0x0304 TLS 1.3.
    std::uint16_t minVersion = 0x0303;
    std::uint16_t maxVersion = 0x0303;
    // IANA cipher suite numbers, in order of preference; each must be known to OpenSSL.
    std::vector<std::uint16_t> cipherSuites;
};

// The built TLS side of Parameters, shared by every connection made with it. Session tickets,
// session resumption, renegotiation and compression are off; no certificate is used. Immutable
// once built. Contexts with the same versions and suites share one OpenSSL context for the life of
// the process (making one costs about as much as a whole handshake on loopback); it holds no key:
// each session finds its keys through the TlsContext it was made from.
class TlsContext {
public:
    // Throws ParametersError.
    explicit TlsContext(TlsOptions options);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    const TlsOptions& options() const { return options_; }
    // A new OpenSSL session (SSL*) that answers with this context's keys, which must outlive it;
    // null when OpenSSL has no memory. The caller frees it with SSL_free.
    void* newSession() const;

    // The key for an identity the client offered, if the options carry it.
    const PskCredential* find(std::string_view identity) const;

private:
    TlsOptions options_;
    void* ctx_ = nullptr;
};

// Everything a connection or listener is built with. Copies share the TLS context.
struct Parameters {
    TcpOptions tcp;
    // Absent: plain TCP.
    std::shared_ptr<const TlsContext> tls;
    // When set, a connection binds its local end to it and a listener listens on exactly it.
    std::optional<Endpoint> requiredLocalEndpoint;
    ServiceClass serviceClass = ServiceClass::bestEffort;
    // Links over peer-to-peer interfaces are allowed. Linux has no separate peer-to-peer
    // interfaces, so every interface is used either way.
    bool includePeerToPeer = false;

    static Parameters plainTcp(TcpOptions tcp = {});
    // Throws ParametersError when the options cannot be built.
    static Parameters withTls(TlsOptions tls, TcpOptions tcp = {});
};

}  // namespace zd::shared::net
