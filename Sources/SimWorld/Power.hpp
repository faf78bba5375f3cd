#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// One power assertion a program holds.
struct PowerAssertionRecord {
    std::uint32_t id = 0;
    std::string kind;  // "idle", "sleep" or "activity"
    std::string name;
    std::optional<double> expires;  // uptime seconds; absent: until released

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PowerAssertionRecord fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const PowerAssertionRecord&, const PowerAssertionRecord&) = default;
};

// The power manager: the sleep requests the power tool made and how the tool answers them, and
// the assertions that keep the display and the system awake. Once written, the assertions are
// recorded here instead of being taken from the system.
struct PowerState {
    static constexpr const char* service = "power";

    std::uint32_t sleepRequests = 0;
    std::int32_t sleepExitStatus = 0;  // optional: the tool's exit status for a request
    std::vector<PowerAssertionRecord> assertions;  // optional
    std::uint32_t nextAssertion = 1;               // optional
    std::optional<std::string> failing;            // optional: the kind whose requests fail
    std::int32_t failCode = -5;                    // optional: their code

    // The assertions not yet released nor lapsed at `now`.
    std::vector<PowerAssertionRecord> held(double now) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static PowerState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const PowerState&, const PowerState&) = default;
};

}  // namespace zd::sim
