#pragma once

#include <cstdint>
#include <string>

namespace zd::shared::net {

using Port = std::uint16_t;
// Listening on it lets the system choose the port.
inline constexpr Port anyPort = 0;

// A host (an address literal such as "127.0.0.1" or "::1", or a name to resolve) and a port.
struct Endpoint {
    std::string host;
    Port port = 0;

    // "127.0.0.1:5900", "[::1]:5900".
    std::string description() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace zd::shared::net
