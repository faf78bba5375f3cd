#include "SimWorld/Workspace.hpp"

namespace zd::sim {

WorkspaceState WorkspaceState::fromJson(const Json& j) {
    WorkspaceState s;
    s.opened = json::opt<std::vector<std::string>>(j, "opened").value_or(std::vector<std::string>{});
    s.revealed = json::opt<std::vector<std::string>>(j, "revealed").value_or(std::vector<std::string>{});
    return s;
}

Json WorkspaceState::toJson() const {
    Json o = Json::object();
    json::put(o, "opened", opened);
    json::put(o, "revealed", revealed);
    return o;
}

}  // namespace zd::sim
