/*
 * Converts the simulated login item's status to and from JSON, with one field list driving both
 * reading and writing.
 */
#include "SimWorld/LoginItem.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void LoginItemState::fields(Self& self, Field&& field) {
    field("status", self.status);
}

LoginItemState LoginItemState::fromJson(const Json& j) {
    return json::readRecord<LoginItemState>(j);
}
Json LoginItemState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
