#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"

namespace zd::shared {

enum class TargetErrorCase { invalid };
std::string_view description(TargetErrorCase c);

// A manually typed Mac address: a plain host name or IP literal and a port. Anything that looks
// like a web address, carries credentials or could steer the connection elsewhere is refused.
class ConnectionTarget {
public:
    using TargetError = CaseError<TargetErrorCase>;

    // The host is trimmed; the port is read as a decimal number of 1 to 65535. Throws TargetError.
    ConnectionTarget(std::string_view host, std::string_view port);

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    friend bool operator==(const ConnectionTarget&, const ConnectionTarget&) = default;

private:
    std::string host_;
    std::uint16_t port_ = 0;
};

}  // namespace zd::shared
