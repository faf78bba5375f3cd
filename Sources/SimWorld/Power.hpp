#pragma once

#include <cstdint>

#include "Support/Json.hpp"

namespace zd::sim {

// The power manager: the sleep requests the power tool made, and how the tool answers them.
struct PowerState {
    static constexpr const char* service = "power";

    std::uint32_t sleepRequests = 0;
    std::int32_t sleepExitStatus = 0;  // optional: the tool's exit status for a request

    static PowerState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const PowerState&, const PowerState&) = default;
};

}  // namespace zd::sim
