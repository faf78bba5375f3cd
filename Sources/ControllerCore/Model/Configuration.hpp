#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Support/Json.hpp"

namespace zd::core {

// The controller's saved choice of how to work ("configuration.json"). A fresh value is a demo
// configuration.
struct Configuration {
    // The only spare display there is: the native agent's own virtual display.
    static constexpr const char* builtinVirtualDisplay = "builtin";

    bool demo = true;
    std::string deviceID;
    std::string deviceName;
    std::string virtualDisplayID;
    std::int64_t aspectWidth = 4;
    std::int64_t aspectHeight = 3;
    bool restoreOnWake = false;
    // Only a present true keeps the connection.
    std::optional<bool> maintainConnection;
    // Absent counts as true.
    std::optional<bool> spareDisplayEnabled;
    bool setupComplete = false;

    bool usesSpareDisplay() const { return spareDisplayEnabled.value_or(true); }
    // Whether a real configuration is complete enough to connect; a demo one always is.
    bool isValid() const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static Configuration fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};

}  // namespace zd::core
