#include "SimWorld/Firewall.hpp"

namespace zd::sim {

FirewallState FirewallState::fromJson(const Json& j) {
    FirewallState s;
    s.blockAll = json::opt<bool>(j, "blockAll").value_or(false);
    s.output = json::opt<std::string>(j, "output");
    s.exitStatus = json::opt<std::int32_t>(j, "exitStatus").value_or(0);
    return s;
}

Json FirewallState::toJson() const {
    Json o = Json::object();
    json::put(o, "blockAll", blockAll);
    json::put(o, "output", output);
    json::put(o, "exitStatus", exitStatus);
    return o;
}

}  // namespace zd::sim
