#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "VideoCore/RFBLiveness.hpp"

namespace zd::video {
namespace {

TEST(RFBLiveness, TracksMarksAndForgetsConnections) {
    RFBLiveness liveness;
    const auto a = RFBConnection::make(), b = RFBConnection::make();
    EXPECT_NE(a->identity(), b->identity());

    // A connection never tracked is never down.
    liveness.markDown(*a);
    EXPECT_FALSE(liveness.isDown(*a));
    EXPECT_EQ(liveness.trackedCount(), 0u);

    liveness.track(*a);
    liveness.track(*b);
    EXPECT_EQ(liveness.trackedCount(), 2u);
    // Marked from another thread, as the library's thread does.
    std::thread([&] { liveness.markDown(*a); }).join();
    EXPECT_TRUE(liveness.isDown(*a));
    EXPECT_FALSE(liveness.isDown(*b));

    // Tracking again clears an old mark.
    liveness.track(*a);
    EXPECT_FALSE(liveness.isDown(*a));
    EXPECT_EQ(liveness.trackedCount(), 2u);

    liveness.markDown(*b);
    liveness.forget(*b);
    EXPECT_FALSE(liveness.isDown(*b));
    EXPECT_EQ(liveness.trackedCount(), 1u);
    liveness.forget(*b);
    EXPECT_EQ(liveness.trackedCount(), 1u);
}

TEST(RFBLiveness, OneSharedRegistry) {
    EXPECT_EQ(&RFBLiveness::shared(), &RFBLiveness::shared());
}

}  // namespace
}  // namespace zd::video
