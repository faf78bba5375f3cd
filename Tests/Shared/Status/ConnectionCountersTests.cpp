/*
 * Feeds frames, cursor shapes, network reads and pointer positions into a connection's counters
 * and reads the totals back as a snapshot. A session starts with begin, and a different argument
 * to it resets the counts. The snapshot's JSON form is strict about missing fields and types, and
 * the counters have to add up when four threads update them at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Shared/Status/ConnectionCounters.hpp"

namespace zd::shared {
namespace {

// A new counter field has to appear in the JSON too, and changes the 17 expected here.
TEST(ConnectionCounters, SnapshotJsonHasEveryFieldAndRequiresThem) {
    const ConnectionCounters::Snapshot zero;
    const auto j = zero.toJson();
    EXPECT_EQ(j.size(), 17u);
    for (const auto& [key, value] : j.items()) EXPECT_EQ(value, 0) << key;
    EXPECT_EQ(ConnectionCounters::Snapshot::fromJson(j), zero);
    auto missing = j;
    missing.erase("positionGapsOver250ms");
    EXPECT_THROW(ConnectionCounters::Snapshot::fromJson(missing), DecodeError);
    auto integerPeak = j;
    // A whole number is accepted where the field is a double; a string holding a number, as below,
    // is not.
    integerPeak["peakNetworkReadMilliseconds"] = 12;
    EXPECT_EQ(ConnectionCounters::Snapshot::fromJson(integerPeak).peakNetworkReadMilliseconds, 12.0);
    auto wrongType = j;
    wrongType["framesReceived"] = "1";
    EXPECT_THROW(ConnectionCounters::Snapshot::fromJson(wrongType), DecodeError);
}

TEST(ConnectionCounters, GapsFillExactlyOneBucketEach) {
    ConnectionCounters c;
    // The argument only tells sessions apart here: &c now and &s later are simply two different
    // addresses.
    c.begin(&c);
    double t = 0;
    for (double gapMs : {0.0, 4.9, 5.0, 33.9, 34.0, 99.9, 100.0, 250.0, 250.1, 1000.0}) {
        // Times are sums of doubles, so the gap the counter computes can differ from the listed
        // one in its last digits, and the edges 5, 34, 100 and 250 must still land as expected.
        t += gapMs / 1000.0;
        c.pointerPositionReceived(t, false);
    }
    const auto s = c.snapshot();
    EXPECT_EQ(s.pointerPositionsReceived, 10);
    // The first position has no gap; nine gaps follow.
    EXPECT_EQ(s.positionGapsUnder5ms, 1);  // 4.9 (0.0 is the first position)
    // Holds 5.0 and 33.9, since a lower edge belongs to its bucket. The exception is at the top:
    // 250.0 still counts as 100 to 250, and 250.1 is the first one over.
    EXPECT_EQ(s.positionGaps5To34ms, 2);
    EXPECT_EQ(s.positionGaps34To100ms, 2);
    EXPECT_EQ(s.positionGaps100To250ms, 2);
    EXPECT_EQ(s.positionGapsOver250ms, 2);
    c.begin(&s);  // another session starts afresh
    EXPECT_EQ(c.snapshot(), ConnectionCounters::Snapshot{});
}

TEST(ConnectionCounters, ConsistentUnderConcurrentUpdates) {
    ConnectionCounters c;
    c.begin(&c);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 1000; ++i) {
                c.frameReceived();
                c.cursorShapeReceived(i % 2 == 0);
                // The longest duration is 3 × 1000 + 999 = 3999, whichever thread gets there last.
                c.networkRead(10, t * 1000 + i);
                // Threads interleave, so a time may be earlier than the one before it. Such a gap
                // still has to go into one bucket, or the sum below falls short of 3999.
                c.pointerPositionReceived(t * 1000.0 + i, true);
            }
        });
    // The snapshot is taken after all updates have ended, so exact totals can be expected.
    for (auto& th : threads) th.join();
    const auto s = c.snapshot();
    EXPECT_EQ(s.framesReceived, 4000);
    EXPECT_EQ(s.cursorShapesReceived, 4000);
    EXPECT_EQ(s.visibleCursorShapesReceived, 2000);
    EXPECT_EQ(s.networkBytes, 40000);
    EXPECT_EQ(s.peakNetworkReadMilliseconds, 3999);
    EXPECT_EQ(s.applePointerPositionsReceived, 4000);
    EXPECT_EQ(s.positionGapsUnder5ms + s.positionGaps5To34ms + s.positionGaps34To100ms + s.positionGaps100To250ms +
                  s.positionGapsOver250ms,
              3999);
}

}  // namespace
}  // namespace zd::shared
