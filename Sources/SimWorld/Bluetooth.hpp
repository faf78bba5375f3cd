#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/Json.hpp"

namespace zd::sim {

// The Bluetooth controller as the system profiler shim reports it. `output` replaces the
// profiler's whole output (to try readers on odd text); `exitStatus` is its exit status.
struct BluetoothState {
    static constexpr const char* service = "bluetooth";

    std::optional<bool> powered = true;
    std::optional<std::string> output;
    std::int32_t exitStatus = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static BluetoothState fromJson(const Json& j);
    Json toJson() const;
};

}  // namespace zd::sim
