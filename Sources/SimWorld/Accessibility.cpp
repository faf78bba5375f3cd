#include "SimWorld/Accessibility.hpp"

#include "SimWorld/SimStore.hpp"

namespace zd::sim {

AccessibilityState AccessibilityState::fromJson(const Json& j) {
    // States written before prompts were counted have none.
    return AccessibilityState{json::req<bool>(j, "trusted"), json::req<std::int32_t>(j, "probe"),
                              json::opt<std::int64_t>(j, "prompts").value_or(0)};
}

Json AccessibilityState::toJson() const {
    Json o = Json::object();
    json::put(o, "trusted", trusted);
    json::put(o, "probe", probe);
    // Only once there were any, so a state set without them reads back as it was set.
    if (prompts != 0) json::put(o, "prompts", prompts);
    return o;
}

}  // namespace zd::sim
