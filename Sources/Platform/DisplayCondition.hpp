#pragma once

#include <cstdint>

namespace zd::platform {

// Whether a display (by the identifier the native agent reports) is online, active and asleep,
// from the simulated display world the agent uses. An unknown display is offline.
struct DisplayCondition {
    bool online = false;
    bool active = false;
    bool asleep = false;

    static DisplayCondition of(std::uint32_t display);
    friend bool operator==(const DisplayCondition&, const DisplayCondition&) = default;
};

}  // namespace zd::platform
