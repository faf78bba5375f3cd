/*
 * Maps the radio state to and from JSON, with the field list kept in one template for both
 * directions.
 */
#include "SimWorld/WiFi.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void WiFiState::fields(Self& self, Field&& field) {
    field("powered", self.powered);
}

WiFiState WiFiState::fromJson(const Json& j) {
    return json::readRecord<WiFiState>(j);
}
Json WiFiState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
