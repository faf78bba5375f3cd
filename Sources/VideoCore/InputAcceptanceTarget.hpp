#pragma once

// Whether the iPad's input may be delivered while an acceptance test asks for it: only while the
// process it names is alive, is the front process, and is the input-acceptance test application.

#include <cstdint>
#include <optional>

namespace zd::video::InputAcceptanceTarget {

inline constexpr const char* bundleIdentifier = "studio.halvek.zendrift.input-acceptance";

bool isFrontmost(std::optional<std::int32_t> pid);

}  // namespace zd::video::InputAcceptanceTarget
