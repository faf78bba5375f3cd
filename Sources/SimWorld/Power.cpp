#include "SimWorld/Power.hpp"

namespace zd::sim {

PowerState PowerState::fromJson(const Json& j) {
    PowerState s;
    s.sleepRequests = json::opt<std::uint32_t>(j, "sleepRequests").value_or(0);
    s.sleepExitStatus = json::opt<std::int32_t>(j, "sleepExitStatus").value_or(0);
    return s;
}

Json PowerState::toJson() const {
    Json o = Json::object();
    json::put(o, "sleepRequests", sleepRequests);
    json::put(o, "sleepExitStatus", sleepExitStatus);
    return o;
}

}  // namespace zd::sim
