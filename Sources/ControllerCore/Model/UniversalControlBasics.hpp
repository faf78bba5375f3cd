#pragma once

#include <optional>
#include <string>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// One reading of the Mac's own Universal Control settings. An absent value means the reading gave
// none; it never stands for false.
struct UniversalControlBasics {
    std::optional<bool> supported;
    std::optional<bool> enabled;
    std::optional<bool> magicEdges;
    std::optional<bool> automaticReconnect;
    std::optional<std::string> readError;
    Date checkedAt;

    explicit UniversalControlBasics(Date checkedAt, std::optional<bool> supported = std::nullopt,
                                    std::optional<bool> enabled = std::nullopt,
                                    std::optional<bool> magicEdges = std::nullopt,
                                    std::optional<bool> automaticReconnect = std::nullopt,
                                    std::optional<std::string> readError = std::nullopt);

    // Passes only when the reading clearly says supported and switched on; otherwise throws a
    // ControllerFailure that tells the user what to change.
    void requireConnectionEnabled() const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static UniversalControlBasics fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const UniversalControlBasics&, const UniversalControlBasics&) = default;
};

}  // namespace zd::core
