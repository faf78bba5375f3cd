/*
 * Formats an endpoint as text; brackets keep an IPv6 host's colons apart from the port's.
 */
#include "Shared/Net/Endpoint.hpp"

namespace zd::shared::net {

std::string Endpoint::description() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

}  // namespace zd::shared::net
