#pragma once

#include <optional>

#include "Support/Json.hpp"

namespace zd::sim {

// The Wi-Fi radio's power, standing in for the machine's radios once written; absent: no Wi-Fi
// interface.
struct WiFiState {
    static constexpr const char* service = "wifi";

    std::optional<bool> powered = true;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static WiFiState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const WiFiState&, const WiFiState&) = default;
};

}  // namespace zd::sim
