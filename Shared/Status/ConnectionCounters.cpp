#include "Shared/Status/ConnectionCounters.hpp"

#include <algorithm>
#include <cmath>

namespace zd::shared {

#define ZD_COUNTER_FIELDS(X)                                                                          \
    X(std::int64_t, framesReceived)                                                                 \
    X(std::int64_t, cursorShapesReceived)                                                           \
    X(std::int64_t, visibleCursorShapesReceived)                                                    \
    X(std::int64_t, pointerPositionsReceived)                                                       \
    X(std::int64_t, applePointerPositionsReceived)                                                  \
    X(std::int64_t, appleCursorMessagesReceived)                                                    \
    X(std::int64_t, pointerMessagesSent)                                                            \
    X(std::int64_t, networkReads)                                                                   \
    X(std::int64_t, networkBytes)                                                                   \
    X(double, peakNetworkReadMilliseconds)                                                          \
    X(std::int64_t, framebufferUpdatesHandled)                                                      \
    X(double, peakUpdateHandlingMilliseconds)                                                       \
    X(std::int64_t, positionGapsUnder5ms)                                                           \
    X(std::int64_t, positionGaps5To34ms)                                                            \
    X(std::int64_t, positionGaps34To100ms)                                                          \
    X(std::int64_t, positionGaps100To250ms)                                                         \
    X(std::int64_t, positionGapsOver250ms)

ConnectionCounters::Snapshot ConnectionCounters::Snapshot::fromJson(const Json& j) {
    Snapshot s;
#define ZD_READ(type, name) s.name = json::req<type>(j, #name);
    ZD_COUNTER_FIELDS(ZD_READ)
#undef ZD_READ
    return s;
}

Json ConnectionCounters::Snapshot::toJson() const {
    Json o = Json::object();
#define ZD_WRITE(type, name) json::put(o, #name, name);
    ZD_COUNTER_FIELDS(ZD_WRITE)
#undef ZD_WRITE
    return o;
}

#undef ZD_COUNTER_FIELDS

void ConnectionCounters::begin(const void* session) {
    std::lock_guard guard(lock_);
    if (key_ == session) return;
    key_ = session;
    counters_ = Snapshot{};
    lastPositionAt_.reset();
}

void ConnectionCounters::frameReceived() {
    std::lock_guard guard(lock_);
    ++counters_.framesReceived;
}

void ConnectionCounters::cursorShapeReceived(bool visible) {
    std::lock_guard guard(lock_);
    ++counters_.cursorShapesReceived;
    if (visible) ++counters_.visibleCursorShapesReceived;
}

void ConnectionCounters::pointerPositionReceived(double at, bool appleMessage) {
    std::lock_guard guard(lock_);
    ++counters_.pointerPositionsReceived;
    if (appleMessage) ++counters_.applePointerPositionsReceived;
    if (lastPositionAt_) {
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
    counters_.networkBytes += std::max<std::int64_t>(bytes, 0);
    if (std::isfinite(milliseconds))
        counters_.peakNetworkReadMilliseconds = std::max(counters_.peakNetworkReadMilliseconds, milliseconds);
}

void ConnectionCounters::framebufferUpdateHandled(double milliseconds) {
    std::lock_guard guard(lock_);
    ++counters_.framebufferUpdatesHandled;
    if (std::isfinite(milliseconds))
        counters_.peakUpdateHandlingMilliseconds = std::max(counters_.peakUpdateHandlingMilliseconds, milliseconds);
}

ConnectionCounters::Snapshot ConnectionCounters::snapshot() const {
    std::lock_guard guard(lock_);
    return counters_;
}

}  // namespace zd::shared
