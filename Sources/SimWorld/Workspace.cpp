/*
 * Maps the two workspace lists to and from JSON through one shared list of keys.
 */
#include "SimWorld/Workspace.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

// Self is deduced, so this body accepts the const record of toJson() too.
template <class Self, class Field>
void WorkspaceState::fields(Self& self, Field&& field) {
    field("opened", self.opened, json::byDefault(std::vector<std::string>{}));
    field("revealed", self.revealed, json::byDefault(std::vector<std::string>{}));
}

WorkspaceState WorkspaceState::fromJson(const Json& j) {
    return json::readRecord<WorkspaceState>(j);
}
Json WorkspaceState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
