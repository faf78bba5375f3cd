#include "ControllerCore/Model/ConnectionSnapshot.hpp"

#include <cmath>

namespace zd::core {

ConnectionSnapshot::ConnectionSnapshot(LinkState s, LinkState u, bool v, bool l, Date c,
                                       std::optional<UniversalControlBasics> b, std::optional<bool> spare)
    : sidecar(s), universal(u), virtualReady(v), layoutReady(l), checkedAt(c), universalBasics(std::move(b)),
      spareDisplayRequired(spare) {}

ConnectionSnapshot ConnectionSnapshot::unknownAt(Date checkedAt) {
    return ConnectionSnapshot(LinkState::unknown, LinkState::unknown, false, false, checkedAt);
}

bool ConnectionSnapshot::verifies(DriftMode mode, Date now) const {
    const bool spareSatisfied = virtualReady || spareDisplayRequired == false;
    switch (mode) {
        case DriftMode::mac: return sidecar == LinkState::connected && spareSatisfied && layoutReady;
        case DriftMode::ipad: {
            if (sidecar != LinkState::disconnected || universal != LinkState::connected || !spareSatisfied) return false;
            if (!universalObservedAt) return true;
            const double age = now.since(*universalObservedAt);
            // NaN fails both comparisons, so it is never fresh.
            return age >= -1 && age < universalFreshness;
        }
        case DriftMode::sleep: return false;
    }
    return false;
}

std::optional<LinkState> ConnectionSnapshot::universalForStatus(Date t) const {
    if (!lastObservedUniversal) return std::nullopt;
    if (!universalObservedAt) return LinkState::unknown;
    const double age = t.since(*universalObservedAt);
    if (!std::isfinite(age) || age < 0) return LinkState::unknown;
    if (universal == LinkState::unknown && age < universalFreshness) return LinkState::unknown;
    return lastObservedUniversal;
}

ConnectionSnapshot ConnectionSnapshot::fromJson(const Json& j) {
    ConnectionSnapshot s(json::req<LinkState>(j, "sidecar"), json::req<LinkState>(j, "universal"),
                         json::req<bool>(j, "virtualReady"), json::req<bool>(j, "layoutReady"),
                         json::req<Date>(j, "checkedAt"), json::opt<UniversalControlBasics>(j, "universalBasics"),
                         json::opt<bool>(j, "spareDisplayRequired"));
    s.lastObservedUniversal = json::opt<LinkState>(j, "lastObservedUniversal");
    s.universalObservedAt = json::opt<Date>(j, "universalObservedAt");
    return s;
}

Json ConnectionSnapshot::toJson() const {
    Json o = Json::object();
    json::put(o, "sidecar", sidecar);
    json::put(o, "universal", universal);
    json::put(o, "virtualReady", virtualReady);
    json::put(o, "layoutReady", layoutReady);
    json::put(o, "checkedAt", checkedAt);
    json::put(o, "universalBasics", universalBasics);
    json::put(o, "lastObservedUniversal", lastObservedUniversal);
    json::put(o, "universalObservedAt", universalObservedAt);
    json::put(o, "spareDisplayRequired", spareDisplayRequired);
    return o;
}

}  // namespace zd::core
