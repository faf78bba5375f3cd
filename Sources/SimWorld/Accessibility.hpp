#pragma once

#include <cstdint>

#include "SimWorld/SimStore.hpp"
#include "Support/Json.hpp"

namespace zd::sim {

// Whether this user's programs are trusted to script other applications, and the error code a
// probe read of the settings application gives (0 success, -25211 scripting disabled for the
// process, -25212 no value). Each time a program asked the system to prompt for the permission
// while it was not trusted counts in prompts.
struct AccessibilityState {
    static constexpr const char* service = "accessibility";

    bool trusted = false;
    std::int32_t probe = -25211;
    std::int64_t prompts = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static AccessibilityState fromJson(const Json& j);
    Json toJson() const;
};

}  // namespace zd::sim
