#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/Json.hpp"

namespace zd::sim {

// The application firewall's block-all switch, which Linux does not have. `output` replaces the
// firewall tool's whole output (to try readers on odd text); `exitStatus` is its exit status.
struct FirewallState {
    static constexpr const char* service = "firewall";

    bool blockAll = false;
    std::optional<std::string> output;
    std::int32_t exitStatus = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static FirewallState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const FirewallState&, const FirewallState&) = default;
};

}  // namespace zd::sim
