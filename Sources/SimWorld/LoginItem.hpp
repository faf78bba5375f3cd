#pragma once

#include <cstdint>
#include <optional>

#include "Support/Json.hpp"

namespace zd::sim {

// The login item's approval, which Linux does not have: `status`, when present, is the status the
// system reports whatever the autostart entry says (2 requires approval; a value the controller
// does not know stands for an unknown state).
struct LoginItemState {
    static constexpr const char* service = "login-item";

    std::optional<std::int32_t> status;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static LoginItemState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const LoginItemState&, const LoginItemState&) = default;
};

}  // namespace zd::sim
