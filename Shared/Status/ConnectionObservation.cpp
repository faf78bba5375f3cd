/*
 * Narrows the Mac's report about its links to a single iPad and reduces it to one state with its
 * title. The scoped method comes first and keeps the readings that concern that iPad;
 * observedConnection then drops a stale report and ranks what remains. While narrowing, doubt
 * about a link ends in unknown, not in disconnected. No clock is read and no state is kept here,
 * so the caller supplies the elapsed time.
 */
#include "Shared/Status/ConnectionObservation.hpp"

#include <cmath>

#include "Support/JsonFields.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

using Link = ConnectionObservation::Link;
using Preparation = ConnectionObservation::MacPreparation;

std::string_view rawValue(Link link) { return json::rawValue(link); }
std::optional<Link> connectionLinkFromRaw(std::string_view raw) { return json::fromRaw<Link>(raw); }
std::string_view rawValue(Preparation preparation) { return json::rawValue(preparation); }
std::optional<Preparation> macPreparationFromRaw(std::string_view raw) { return json::fromRaw<Preparation>(raw); }

namespace {

// Identifiers match as UUID values, so either letter case names one iPad; a text that is not a
// UUID matches nothing.
bool matches(const std::optional<std::string>& id, const Uuid& target) {
    if (!id) return false;
    const auto parsed = Uuid::parse(*id);
    return parsed && *parsed == target;
}

bool finiteAndNotNegative(double v) { return std::isfinite(v) && v >= 0; }

}  // namespace

ConnectionObservation ConnectionObservation::scoped(const std::optional<std::string>& targetID) const {
    ConnectionObservation out = *this;
    const auto target = targetID ? Uuid::parse(*targetID) : std::nullopt;
    // A missing target and one that is not a UUID are treated alike, since no reading can be tied
    // to an iPad. The Mac's preparation state and the ages stay as they are.
    if (!target) {
        out.universal = Link::unknown;
        out.sidecar = Link::unknown;
        out.layoutReady = false;
        return out;
    }
    if (!matches(universalTargetID, *target)) out.universal = Link::unknown;

    // Cleared up front so that every early return below leaves it false; only the final step can
    // set it, from this object's own value.
    out.layoutReady = false;
    // An absent list says nothing about the iPad, whereas an empty one is a definite answer and
    // ends in disconnected below. Twelve entries are still examined, thirteen are not.
    if (!connectedTargetIDs || connectedTargetIDs->size() > maximumConnectedTargets) {
        out.sidecar = Link::unknown;
        return out;
    }
    bool found = false;
    // The loop does not stop at a match: one unreadable entry makes the whole list unknown,
    // wherever it stands.
    for (const auto& id : *connectedTargetIDs) {
        const auto parsed = Uuid::parse(id);
        if (!parsed) {
            out.sidecar = Link::unknown;
            return out;
        }
        found = found || *parsed == *target;
    }
    if (!found) {
        out.sidecar = Link::disconnected;
        return out;
    }
    out.sidecar = Link::connected;
    // The iPad may be connected while the layout reading concerns another one, so sidecarTargetID
    // has to match as well.
    out.layoutReady = layoutReady && matches(sidecarTargetID, *target);
    return out;
}

bool ConnectionObservation::fresh(double elapsed) const {
    // The limit applies to the sum: an age of 6 with 8 seconds elapsed gives 14 and passes, with 9
    // it gives 15 and fails. Testing each value first keeps a negative one from offsetting the
    // other.
    return finiteAndNotNegative(age) && finiteAndNotNegative(elapsed) && elapsed + age < freshnessLimit;
}

bool ConnectionObservation::macSidecarActive() const {
    return sidecar == Link::connected || (connectedTargetIDs && !connectedTargetIDs->empty());
}

// The names are the JSON keys for both directions, so renaming one changes what the other side has
// to send or read.
template <class Self, class Field>
void ConnectionObservation::fields(Self& self, Field&& field) {
    field("macPreparation", self.macPreparation);
    field("universal", self.universal);
    field("universalTargetID", self.universalTargetID);
    field("universalAge", self.universalAge);
    field("sidecar", self.sidecar);
    field("layoutReady", self.layoutReady);
    field("sidecarTargetID", self.sidecarTargetID);
    field("connectedTargetIDs", self.connectedTargetIDs);
    field("age", self.age);
}

ConnectionObservation ConnectionObservation::fromJson(const Json& j) {
    return json::readRecord<ConnectionObservation>(j);
}
Json ConnectionObservation::toJson() const {
    return json::writeFields(*this);
}

ObservedConnection observedConnection(const std::optional<ConnectionObservation>& observation, double elapsed) {
    using O = ObservedConnection;
    // Staleness is settled before any link is looked at, so an old report cannot yield a connected
    // state.
    if (!observation || !observation->fresh(elapsed)) return O::unknown;
    const ConnectionObservation& o = *observation;
    // Sidecar outranks the rest, followed by Universal Control and then the Mac's preparation. The
    // Universal Control reading has its own age: with 5 seconds elapsed, a universalAge of 8 gives
    // 13 and iPadControl, while 12 gives 17 and iPadControlUnconfirmed. If that age is missing,
    // negative or not finite, the reading is passed over and the tests below decide.
    if (o.sidecar == Link::connected) return o.layoutReady ? O::sidecar : O::incomplete;
    // Universal Control counts only while Sidecar is known to be off.
    if (o.universal == Link::connected && o.sidecar == Link::disconnected && o.universalAge &&
        finiteAndNotNegative(*o.universalAge))
        return elapsed + *o.universalAge < ConnectionObservation::freshnessLimit ? O::iPadControl
                                                                                 : O::iPadControlUnconfirmed;
    if (o.macPreparation == Preparation::needsSetup) return O::needsMacSetup;
    if (o.macPreparation == Preparation::working) return O::macWorking;
    // A configured or absent preparation state has no result of its own, so the Sidecar link
    // decides here.
    if (o.sidecar == Link::disconnected) return O::disconnected;
    return O::unknown;
}

std::string_view title(ObservedConnection summary) {
    switch (summary) {
        case ObservedConnection::checking: return "正在确认连接";
        case ObservedConnection::unknown: return "暂时无法确认连接";
        case ObservedConnection::disconnected: return "未连接随航";
        case ObservedConnection::sidecar: return "随航已连接";
        case ObservedConnection::incomplete: return "随航已连接，布局待恢复";
        case ObservedConnection::needsMacSetup: return "等待 Mac 完成设置";
        case ObservedConnection::macWorking: return "等待 Mac 完成当前操作";
        case ObservedConnection::iPadControl: return "Mac 键鼠已连接 iPad";
        case ObservedConnection::iPadControlUnconfirmed: return "Mac 键鼠可能仍连接 iPad";
    }
    // Reached only by a value outside the enumeration, as the switch covers each enumerator.
    return {};
}

bool connected(ObservedConnection summary) {
    return summary == ObservedConnection::sidecar || summary == ObservedConnection::incomplete;
}

}  // namespace zd::shared
