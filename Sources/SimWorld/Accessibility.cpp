#include "SimWorld/Accessibility.hpp"

#include "SimWorld/SimStore.hpp"
#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void AccessibilityState::fields(Self& self, Field&& field) {
    field("trusted", self.trusted);
    field("probe", self.probe);
    // States written before prompts were counted have none; and they are written only once there
    // were any, so a state set without them reads back as it was set.
    field("prompts", self.prompts, json::byDefaultUnwritten(std::int64_t{0}));
}

AccessibilityState AccessibilityState::fromJson(const Json& j) {
    return json::readRecord<AccessibilityState>(j);
}

Json AccessibilityState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
