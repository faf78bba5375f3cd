#pragma once

#include <optional>

#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// What the controller knows about the links at one moment; the engine's unit of verification.
struct ConnectionSnapshot {
    // How long a Universal Control observation stays fresh, in seconds.
    static constexpr double universalFreshness = 15;

    LinkState sidecar = LinkState::unknown;
    LinkState universal = LinkState::unknown;
    bool virtualReady = false;
    bool layoutReady = false;
    Date checkedAt;
    std::optional<UniversalControlBasics> universalBasics;
    std::optional<LinkState> lastObservedUniversal;
    std::optional<Date> universalObservedAt;
    std::optional<bool> spareDisplayRequired;

    ConnectionSnapshot(LinkState sidecar, LinkState universal, bool virtualReady, bool layoutReady, Date checkedAt,
                       std::optional<UniversalControlBasics> universalBasics = std::nullopt,
                       std::optional<bool> spareDisplayRequired = std::nullopt);

    // A snapshot that knows nothing, taken at the given moment.
    static ConnectionSnapshot unknownAt(Date checkedAt);

    bool requiresSpareDisplay() const { return spareDisplayRequired.value_or(true); }

    // Whether this snapshot shows the mode reached; now is the current wall-clock time.
    bool verifies(DriftMode mode, Date now) const;
    bool verifies(DriftMode mode) const { return verifies(mode, Date::now()); }

    // The Universal Control state to report in status at time t.
    std::optional<LinkState> universalForStatus(Date t) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConnectionSnapshot fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

}  // namespace zd::core
