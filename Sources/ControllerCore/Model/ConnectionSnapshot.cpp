/*
 * Decides what a snapshot of the links proves and what status may say about Universal Control, and
 * maps snapshots to and from JSON. Both decisions weigh the time of the last Universal Control
 * observation against the time passed in, but with different tolerance for a time in the future.
 */
#include "ControllerCore/Model/ConnectionSnapshot.hpp"

#include <cmath>

#include "Support/JsonFields.hpp"

namespace zd::core {

// Leaves lastObservedUniversal and universalObservedAt absent; until the latter is set, verifies()
// judges iPad mode without an age check.
ConnectionSnapshot::ConnectionSnapshot(LinkState s, LinkState u, bool v, bool l, Date c,
                                       std::optional<UniversalControlBasics> b, std::optional<bool> spare)
    : sidecar(s), universal(u), virtualReady(v), layoutReady(l), checkedAt(c), universalBasics(std::move(b)),
      spareDisplayRequired(spare) {}

ConnectionSnapshot ConnectionSnapshot::unknownAt(Date checkedAt) {
    return ConnectionSnapshot(LinkState::unknown, LinkState::unknown, false, false, checkedAt);
}

bool ConnectionSnapshot::verifies(DriftMode mode, Date now) const {
    // An absent optional does not equal false, so a snapshot that does not say counts as needing
    // the spare display.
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
    // Stricter than verifies(): an observation even 0.5 s ahead gives unknown here.
    if (!std::isfinite(age) || age < 0) return LinkState::unknown;
    // With universal unknown and connected last observed, an age of 5 s gives unknown and 20 s
    // gives connected.
    if (universal == LinkState::unknown && age < universalFreshness) return LinkState::unknown;
    return lastObservedUniversal;
}

template <class Self, class Field>
void ConnectionSnapshot::fields(Self& self, Field&& field) {
    field("sidecar", self.sidecar);
    field("universal", self.universal);
    field("virtualReady", self.virtualReady);
    field("layoutReady", self.layoutReady);
    field("checkedAt", self.checkedAt);
    field("universalBasics", self.universalBasics);
    field("spareDisplayRequired", self.spareDisplayRequired);
    field("lastObservedUniversal", self.lastObservedUniversal);
    field("universalObservedAt", self.universalObservedAt);
}

ConnectionSnapshot ConnectionSnapshot::fromJson(const Json& j) {
    // There is no default constructor, so reading starts from a value that proves no mode.
    ConnectionSnapshot r = unknownAt(Date{});
    json::readFields(j, r);
    return r;
}

Json ConnectionSnapshot::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
