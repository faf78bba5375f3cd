/*
 * Converts the simulated Bluetooth state to and from JSON through a single list of fields, so that
 * reading and writing agree on the keys.
 */
#include "SimWorld/Bluetooth.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void BluetoothState::fields(Self& self, Field&& field) {
    field("powered", self.powered);
    field("output", self.output);
    field("exitStatus", self.exitStatus, json::byDefault(0));
}

BluetoothState BluetoothState::fromJson(const Json& j) {
    return json::readRecord<BluetoothState>(j);
}
Json BluetoothState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
