#pragma once

// Running totals of one screen-sharing session for diagnostics. Events may come from several
// threads; every field is read and changed under one lock, and snapshots are copies.

#include <cstdint>
#include <mutex>
#include <optional>

#include "Support/Json.hpp"

namespace zd::shared {

class ConnectionCounters {
public:
    struct Snapshot {
        std::int64_t framesReceived = 0;
        std::int64_t cursorShapesReceived = 0;
        std::int64_t visibleCursorShapesReceived = 0;
        std::int64_t pointerPositionsReceived = 0;
        std::int64_t applePointerPositionsReceived = 0;
        std::int64_t appleCursorMessagesReceived = 0;
        std::int64_t pointerMessagesSent = 0;
        std::int64_t networkReads = 0;
        std::int64_t networkBytes = 0;
        double peakNetworkReadMilliseconds = 0;
        std::int64_t framebufferUpdatesHandled = 0;
        double peakUpdateHandlingMilliseconds = 0;
        std::int64_t positionGapsUnder5ms = 0;
        std::int64_t positionGaps5To34ms = 0;
        std::int64_t positionGaps34To100ms = 0;
        std::int64_t positionGaps100To250ms = 0;
        std::int64_t positionGapsOver250ms = 0;

        template <class Self, class Field>
        static void fields(Self& self, Field&& field);
        static Snapshot fromJson(const Json& j);
        Json toJson() const;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    // The totals belong to one session object; reporting for another one starts afresh.
    void begin(const void* session);

    void frameReceived();
    void cursorShapeReceived(bool visible);
    // `at` is seconds on the caller's clock; the gap to the previous position fills one bucket.
    void pointerPositionReceived(double at, bool appleMessage);
    void appleCursorMessageReceived();
    void pointerMessageSent();
    void networkRead(std::int64_t bytes, double milliseconds);
    void framebufferUpdateHandled(double milliseconds);

    Snapshot snapshot() const;

private:
    mutable std::mutex lock_;
    std::optional<const void*> key_;
    Snapshot counters_;
    std::optional<double> lastPositionAt_;
};

}  // namespace zd::shared
