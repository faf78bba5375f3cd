#include "SimWorld/Accessibility.hpp"

#include "SimWorld/SimStore.hpp"

namespace zd::sim {

AccessibilityState AccessibilityState::fromJson(const Json& j) {
    return AccessibilityState{json::req<bool>(j, "trusted"), json::req<std::int32_t>(j, "probe")};
}

Json AccessibilityState::toJson() const {
    Json o = Json::object();
    json::put(o, "trusted", trusted);
    json::put(o, "probe", probe);
    return o;
}

}  // namespace zd::sim
