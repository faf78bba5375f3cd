#include "SimWorld/Bluetooth.hpp"

namespace zd::sim {

BluetoothState BluetoothState::fromJson(const Json& j) {
    BluetoothState s;
    s.powered = json::opt<bool>(j, "powered");
    s.output = json::opt<std::string>(j, "output");
    s.exitStatus = json::opt<std::int32_t>(j, "exitStatus").value_or(0);
    return s;
}

Json BluetoothState::toJson() const {
    Json o = Json::object();
    json::put(o, "powered", powered);
    json::put(o, "output", output);
    json::put(o, "exitStatus", exitStatus);
    return o;
}

}  // namespace zd::sim
