#include "SimWorld/WiFi.hpp"

namespace zd::sim {

WiFiState WiFiState::fromJson(const Json& j) {
    WiFiState s;
    s.powered = json::opt<bool>(j, "powered");
    return s;
}

Json WiFiState::toJson() const {
    Json o = Json::object();
    json::put(o, "powered", powered);
    return o;
}

}  // namespace zd::sim
