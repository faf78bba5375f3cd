#include <gtest/gtest.h>

#include "VideoCore/FramePacing.hpp"

namespace zd::video {

namespace {

// Nearest rank over the last sixteen times: the old ones are forgotten.
TEST(FramePacingRecent, QuantilesOfTheRecentTimes) {
    FramePacing::Recent r;
    EXPECT_FALSE(r.quantile(0.5));
    for (const double t : {0.030, 0.010, 0.020}) r.add(t);
    EXPECT_DOUBLE_EQ(*r.quantile(0.1), 0.010);
    EXPECT_DOUBLE_EQ(*r.quantile(0.5), 0.020);
    EXPECT_DOUBLE_EQ(*r.quantile(0.75), 0.030);
    for (int i = 0; i < 16; ++i) r.add(0.001 * (16 - i));  // 16 ms down to 1 ms
    EXPECT_DOUBLE_EQ(*r.quantile(0.1), 0.002);
    EXPECT_DOUBLE_EQ(*r.quantile(0.5), 0.009);
    EXPECT_DOUBLE_EQ(*r.quantile(0.75), 0.013);
    EXPECT_DOUBLE_EQ(*r.quantile(1), 0.016);
}

// The read begins a short way to the ack after the send, less a long read; before the send, from
// the start by a middling encode, where the read is the longer.
TEST(FramePacing, TheReadEndsAsTheAckComes) {
    FramePacing p;
    EXPECT_FALSE(p.readAfterSend());
    for (const double e : {0.020, 0.030, 0.025}) p.encode.add(e);
    EXPECT_FALSE(p.readAfterStart());
    p.ack.add(0.004);
    EXPECT_DOUBLE_EQ(*p.readAfterSend(), 0.004);  // no read seen yet: it takes no time
    EXPECT_DOUBLE_EQ(*p.readAfterStart(), 0.029);
    for (const double k : {0.006, 0.005, 0.007}) p.ack.add(k);
    // One read in eight waited for an update to come in.
    for (const double r : {0.001, 0.0005, 0.001, 0.001, 0.0005, 0.001, 0.001, 0.009}) p.read.add(r);
    EXPECT_DOUBLE_EQ(*p.readAfterSend(), 0.003);
    EXPECT_DOUBLE_EQ(*p.readAfterStart(), 0.028);
    for (const double r : {0.009, 0.009, 0.009}) p.read.add(r);  // reads longer than the way to the ack
    EXPECT_DOUBLE_EQ(*p.readAfterSend(), -0.005);
    EXPECT_DOUBLE_EQ(*p.readAfterStart(), 0.020);
}

}  // namespace

}  // namespace zd::video
