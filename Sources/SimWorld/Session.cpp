#include "SimWorld/Session.hpp"

namespace zd::sim {

SessionState SessionState::fromJson(const Json& j) {
    SessionState s;
    s.readable = json::opt<bool>(j, "readable").value_or(true);
    s.user = json::opt<std::uint32_t>(j, "user");
    s.onConsole = json::opt<bool>(j, "onConsole").value_or(true);
    s.loginDone = json::opt<bool>(j, "loginDone").value_or(true);
    s.locked = json::opt<bool>(j, "locked").value_or(false);
    s.greeterInFront = json::opt<bool>(j, "greeterInFront").value_or(false);
    return s;
}

Json SessionState::toJson() const {
    Json o = Json::object();
    json::put(o, "readable", readable);
    json::put(o, "user", user);
    json::put(o, "onConsole", onConsole);
    json::put(o, "loginDone", loginDone);
    json::put(o, "locked", locked);
    json::put(o, "greeterInFront", greeterInFront);
    return o;
}

}  // namespace zd::sim
