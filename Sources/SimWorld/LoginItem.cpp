#include "SimWorld/LoginItem.hpp"

namespace zd::sim {

LoginItemState LoginItemState::fromJson(const Json& j) {
    LoginItemState s;
    s.status = json::opt<std::int32_t>(j, "status");
    return s;
}

Json LoginItemState::toJson() const {
    Json o = Json::object();
    json::put(o, "status", status);
    return o;
}

}  // namespace zd::sim
