#pragma once

#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// What the workspace was asked to open, and which files to show in the file manager, under the
// simulation, oldest first.
struct WorkspaceState {
    static constexpr const char* service = "workspace";
    static constexpr std::size_t maximumKept = 64;

    std::vector<std::string> opened;
    std::vector<std::string> revealed;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static WorkspaceState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};

}  // namespace zd::sim
