/*
 * Judges, from ids, generations and times, whether a session or a start-up handoff may act, and
 * how long a drain must still run. The checks read no clock themselves: the caller passes the
 * current time. For a start-up handoff, startupMayBegin looks for an early phase, while
 * startupMayConnect also ties the lease to one id and generation. A drain must be confirmed and
 * have run its full time before it permits a transfer, and cancelling ends it.
 */
#include "Shared/Handoff/IPadConnectionLease.hpp"

#include <algorithm>
#include <cmath>

#include "Support/JsonFields.hpp"

namespace zd::shared {

namespace {
// 0 ≤ age ≤ 5, false for NaN.
bool withinFiveSecondsBehind(double age) {
    return age >= 0 && age <= 5;
}
}  // namespace

bool IPadConnectionLease::permits(const std::optional<Uuid>& sessionID, std::string_view ownershipGeneration, Date now,
                                  double readerUptime) const {
    if (!active) return false;
    // Without a session id this test is skipped, and any active lease of the right generation can
    // pass.
    if (sessionID && *sessionID != id) return false;
    if (generation != ownershipGeneration) return false;
    // Uptime restarts at boot, so it catches what the wall clock cannot: written at uptime 1000
    // and read at 1004 gives 4 and passes, read at 30 after a restart gives -970 and fails.
    return withinFiveSecondsBehind(now.since(updatedAt)) && withinFiveSecondsBehind(readerUptime - uptime);
}

template <class Self, class Field>
void IPadConnectionLease::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("generation", self.generation);
    field("updatedAt", self.updatedAt);
    field("uptime", self.uptime);
    field("active", self.active);
    field("deviceID", self.deviceID);
    field("identity", self.identity);
}

IPadConnectionLease IPadConnectionLease::fromJson(const Json& j) {
    return json::readRecord<IPadConnectionLease>(j);
}
Json IPadConnectionLease::toJson() const {
    return json::writeFields(*this);
}

namespace OfflineSwitchPolicy {

bool permitsFailure(std::string_view code) {
    return code == "connection_timeout" || code == "connection_failed" || code == "connection_closed" ||
           code == "discovery_failed" || code == "usb_unavailable";
}

bool startupMayBegin(const std::optional<HandoffLease>& lease, Date now) {
    if (!lease || !lease->startupGeneration) return false;
    if (!lease->eligible || lease->retaining == true) return false;
    if (!HandoffStore::fresh(lease->updatedAt, now)) return false;
    return lease->phase == HandoffPhase::waiting || lease->phase == HandoffPhase::preparing;
}

bool startupMayConnect(const std::optional<HandoffLease>& lease, const Uuid& id, std::string_view generation,
                       Date now) {
    if (!lease || lease->id != id) return false;
    if (!lease->startupGeneration || *lease->startupGeneration != generation) return false;
    if (!lease->eligible || lease->retaining == true) return false;
    if (!HandoffStore::fresh(lease->updatedAt, now)) return false;
    // Looser than startupMayBegin, so a handoff that has moved past waiting or preparing can still
    // connect.
    return lease->phase != HandoffPhase::confirmed && lease->phase != HandoffPhase::fallback;
}

}  // namespace OfflineSwitchPolicy

void OfflineSwitchDrain::confirm() {
    if (!cancelled) confirmed = true;
}

void OfflineSwitchDrain::cancel() {
    cancelled = true;
    confirmed = false;
}

std::int64_t OfflineSwitchDrain::remaining(double now) const {
    const double full = OfflineSwitchPolicy::drainSeconds;
    if (!std::isfinite(began) || !std::isfinite(now) || now < began) return static_cast<std::int64_t>(full);
    // Rounding up holds the count at 1 until the wait is over: began 100 and now 149.2 leaves 0.8,
    // shown as 1.
    const double left = std::ceil(full - (now - began));  // -inf when the span overflows: 0 below
    return static_cast<std::int64_t>(std::clamp(left, 0.0, full));
}

bool OfflineSwitchDrain::permitsTransfer(double now) const {
    if (!confirmed || cancelled) return false;
    if (!std::isfinite(began) || !std::isfinite(now) || now < began) return false;
    // The bound is inclusive, so a confirmed drain opens at the moment remaining reaches 0.
    return now - began >= OfflineSwitchPolicy::drainSeconds;
}

}  // namespace zd::shared
