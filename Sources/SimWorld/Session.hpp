#pragma once

#include <cstdint>
#include <optional>

#include "Support/Json.hpp"

namespace zd::sim {

// The console session as the platform reports it, standing in for the real one once written:
// `readable` false makes the session unreadable; an absent `user` is the reader's own user.
struct SessionState {
    static constexpr const char* service = "session";

    bool readable = true;
    std::optional<std::uint32_t> user;
    bool onConsole = true;
    bool loginDone = true;
    bool locked = false;
    bool greeterInFront = false;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SessionState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SessionState&, const SessionState&) = default;
};

}  // namespace zd::sim
