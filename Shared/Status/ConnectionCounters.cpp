/*
 * Counts the events of one session and hands out the totals as a copy that converts to and from
 * JSON. The begin method names the session and clears everything when it changes; the event
 * methods then add to the same totals under one lock. Events do not name a session, so they count
 * towards the one begun last, and whatever arrives before the first begin is cleared by it.
 */
#include "Shared/Status/ConnectionCounters.hpp"

#include <algorithm>
#include <cmath>

#include "Support/JsonFields.hpp"

namespace zd::shared {

// Both fromJson and toJson walk this list, so a counter added to Snapshot but not here would be
// lost on the way through JSON.
template <class Self, class Field>
void ConnectionCounters::Snapshot::fields(Self& self, Field&& field) {
    field("framesReceived", self.framesReceived);
    field("cursorShapesReceived", self.cursorShapesReceived);
    field("visibleCursorShapesReceived", self.visibleCursorShapesReceived);
    field("pointerPositionsReceived", self.pointerPositionsReceived);
    field("applePointerPositionsReceived", self.applePointerPositionsReceived);
    field("appleCursorMessagesReceived", self.appleCursorMessagesReceived);
    field("pointerMessagesSent", self.pointerMessagesSent);
    field("networkReads", self.networkReads);
    field("networkBytes", self.networkBytes);
    field("peakNetworkReadMilliseconds", self.peakNetworkReadMilliseconds);
    field("framebufferUpdatesHandled", self.framebufferUpdatesHandled);
    field("peakUpdateHandlingMilliseconds", self.peakUpdateHandlingMilliseconds);
    field("positionGapsUnder5ms", self.positionGapsUnder5ms);
    field("positionGaps5To34ms", self.positionGaps5To34ms);
    field("positionGaps34To100ms", self.positionGaps34To100ms);
    field("positionGaps100To250ms", self.positionGaps100To250ms);
    field("positionGapsOver250ms", self.positionGapsOver250ms);
}

ConnectionCounters::Snapshot ConnectionCounters::Snapshot::fromJson(const Json& j) {
    return json::readRecord<Snapshot>(j);
}
Json ConnectionCounters::Snapshot::toJson() const {
    return json::writeFields(*this);
}

void ConnectionCounters::begin(const void* session) {
    std::lock_guard guard(lock_);
    // Repeating the current session keeps its totals. The key starts out empty, which differs even
    // from a null pointer, so the first call resets in every case. The pointer is only compared,
    // never dereferenced.
    if (key_ == session) return;
    key_ = session;
    counters_ = Snapshot{};
    // Without this, the first position of the new session would record a gap reaching back into
    // the old one.
    lastPositionAt_.reset();
}

void ConnectionCounters::frameReceived() {
    std::lock_guard guard(lock_);
    ++counters_.framesReceived;
}

void ConnectionCounters::cursorShapeReceived(bool visible) {
    std::lock_guard guard(lock_);
    // A visible shape raises both totals, so hidden shapes are the difference between them.
    ++counters_.cursorShapesReceived;
    if (visible) ++counters_.visibleCursorShapesReceived;
}

void ConnectionCounters::pointerPositionReceived(double at, bool appleMessage) {
    std::lock_guard guard(lock_);
    ++counters_.pointerPositionsReceived;
    if (appleMessage) ++counters_.applePointerPositionsReceived;
    // The first position has no predecessor and fills no bucket, so n positions give n - 1 gaps.
    if (lastPositionAt_) {
        // Positions at 10.0 and 10.125 seconds give 125 ms and fall in the 100 to 250 bucket,
        // which also takes a gap of exactly 250. A time earlier than the previous one gives a
        // negative gap, counted as under 5 ms.
        const double gapMs = (at - *lastPositionAt_) * 1000.0;
        // Lower bounds belong to the higher bucket; a NaN gap counts as the longest.
        if (gapMs < 5) {
            ++counters_.positionGapsUnder5ms;
        } else if (gapMs < 34) {
            ++counters_.positionGaps5To34ms;
        } else if (gapMs < 100) {
            ++counters_.positionGaps34To100ms;
        } else if (gapMs <= 250) {
            ++counters_.positionGaps100To250ms;
        } else {
            ++counters_.positionGapsOver250ms;
        }
    }
    // Stored for either kind of message, so Apple and other positions form one sequence of gaps.
    lastPositionAt_ = at;
}

void ConnectionCounters::appleCursorMessageReceived() {
    std::lock_guard guard(lock_);
    ++counters_.appleCursorMessagesReceived;
}

void ConnectionCounters::pointerMessageSent() {
    std::lock_guard guard(lock_);
    ++counters_.pointerMessagesSent;
}

void ConnectionCounters::networkRead(std::int64_t bytes, double milliseconds) {
    std::lock_guard guard(lock_);
    ++counters_.networkReads;
    // A negative byte count adds nothing, though the read itself is counted.
    counters_.networkBytes += std::max<std::int64_t>(bytes, 0);
    // An infinite duration would remain the peak for the rest of the session, so it is left out
    // while the read still counts.
    if (std::isfinite(milliseconds))
        counters_.peakNetworkReadMilliseconds = std::max(counters_.peakNetworkReadMilliseconds, milliseconds);
}

void ConnectionCounters::framebufferUpdateHandled(double milliseconds) {
    std::lock_guard guard(lock_);
    ++counters_.framebufferUpdatesHandled;
    // The update is counted even if its duration is not finite; only the peak ignores it.
    if (std::isfinite(milliseconds))
        counters_.peakUpdateHandlingMilliseconds = std::max(counters_.peakUpdateHandlingMilliseconds, milliseconds);
}

ConnectionCounters::Snapshot ConnectionCounters::snapshot() const {
    std::lock_guard guard(lock_);
    return counters_;
}

}  // namespace zd::shared
