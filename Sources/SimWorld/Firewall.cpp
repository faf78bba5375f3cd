/*
 * Carries the firewall state to and from JSON through one shared key list, where blockAll defaults
 * to false and exitStatus to 0, while output has no default.
 */
#include "SimWorld/Firewall.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void FirewallState::fields(Self& self, Field&& field) {
    field("blockAll", self.blockAll, json::byDefault(false));
    field("output", self.output);
    field("exitStatus", self.exitStatus, json::byDefault(0));
}

FirewallState FirewallState::fromJson(const Json& j) {
    return json::readRecord<FirewallState>(j);
}
Json FirewallState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
