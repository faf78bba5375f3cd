#pragma once

#include <cerrno>
#include <optional>
#include <string>

namespace zd::shared::net {

// Status values of TLS failures. Peers and callers compare against these numbers, so they are
// fixed; the OpenSSL reason behind each failure travels in NetError::detail.
namespace TlsStatus {
inline constexpr int protocolFailure = -9800;
inline constexpr int closedAbort = -9806;      // the peer closed during the handshake
inline constexpr int handshakeFailure = -9824;
inline constexpr int protocolVersion = -9836;  // no common protocol version
inline constexpr int unknownIdentity = -9864;  // the server knows no key for the PSK identity
}  // namespace TlsStatus

// The error of a connection or listener: an errno value, a name-resolution failure or a TLS
// failure. A value, freely copied; nothing is thrown with it.
struct NetError {
    enum class Domain { posix, dns, tls };

    Domain domain = Domain::posix;
    int code = 0;
    // What OpenSSL or the resolver said, for people; never compared.
    std::string detail;

    static NetError posix(int code) { return NetError{Domain::posix, code, {}}; }
    static NetError dns(int code, std::string detail) { return NetError{Domain::dns, code, std::move(detail)}; }
    static NetError tls(int status, std::string detail) { return NetError{Domain::tls, status, std::move(detail)}; }

    bool isTls() const { return domain == Domain::tls; }
    bool isPosix(int errnoValue) const { return domain == Domain::posix && code == errnoValue; }

    // One line for logs and events.
    std::string description() const;

    friend bool operator==(const NetError& a, const NetError& b) { return a.domain == b.domain && a.code == b.code; }
};

}  // namespace zd::shared::net
