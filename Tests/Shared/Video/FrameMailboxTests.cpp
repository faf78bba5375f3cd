/*
 * Checks two mailboxes that pass frames from a producer to a consumer that may be slower. The
 * plain one holds a single key and value, which each put replaces. The native one merges tiles by
 * id for as long as the picture size stays the same. In both, take hands the content over and
 * leaves the mailbox empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Shared/Video/FrameMailbox.hpp"

namespace zd::shared {
namespace {

TEST(LatestValueMailbox, KeepsOnlyTheNewestValueUntilTaken) {
    LatestValueMailbox<std::string, int> mailbox;
    EXPECT_FALSE(mailbox.take());
    mailbox.put("a", 1);
    mailbox.put("b", 2);
    EXPECT_EQ(mailbox.take(), (std::pair<std::string, int>{"b", 2}));
    EXPECT_FALSE(mailbox.take());

    // A consumer on another thread sees whole values, never a torn or repeated one.
    LatestValueMailbox<int, std::string> shared;
    std::thread producer([&] {
        for (int i = 1; i <= 2000; ++i) shared.put(i, std::string(64, static_cast<char>('a' + i % 26)));
    });
    int last = 0;
    while (last < 2000) {
        if (auto v = shared.take()) {
            // The check is greater-than rather than last + 1, because values overwritten before a
            // take are skipped. The loop still ends: nothing follows 2000, so it stays until
            // taken.
            ASSERT_GT(v->first, last);
            ASSERT_EQ(v->second, std::string(64, static_cast<char>('a' + v->first % 26)));
            last = v->first;
        }
    }
    producer.join();
}

NativeFrameTile tile(std::int64_t id, std::int64_t side, std::uint8_t value) {
    RgbaImage image{side, side, side * 4, Data(static_cast<std::size_t>(side * side * 4), value)};
    return NativeFrameTile{id, FrameRect{0, 0, static_cast<double>(side), static_cast<double>(side)}, image};
}

TEST(NativeFrameMailbox, GathersChangedTilesUntilTakenAndStartsOverForANewPicture) {
    NativeFrameMailbox<int> mailbox(64);
    EXPECT_EQ(mailbox.tileSize(), 64);
    EXPECT_FALSE(mailbox.take());

    mailbox.put(1, 128, 64, {tile(0, 64, 1), tile(1, 64, 1)}, 10.0, 2.5);
    mailbox.put(1, 128, 64, {tile(1, 64, 9)}, 11.0, 3.0);
    auto picture = mailbox.take();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->key, 1);
    EXPECT_EQ(picture->width, 128);
    ASSERT_EQ(picture->tiles.size(), 2u);
    EXPECT_EQ(picture->tiles[1].image.pixels[0], 9);  // the newer tile of the same id
    EXPECT_EQ(picture->receivedAt, 11.0);
    EXPECT_EQ(picture->snapshotMilliseconds, 3.0);
    EXPECT_FALSE(mailbox.take());

    // Tiles of another picture size do not mix with the old ones.
    mailbox.put(1, 64, 64, {tile(0, 64, 1)}, 12.0, 1.0);
    mailbox.put(1, 128, 64, {tile(1, 64, 2)}, 13.0, 1.0);
    picture = mailbox.take();
    ASSERT_EQ(picture->tiles.size(), 1u);
    EXPECT_EQ(picture->tiles[0].id, 1);

    // Five tiles were put in four calls, 5 * 64 * 64 = 20480 pixels, against whole pictures of
    // 24576 + 4096 = 28672 pixels. The replaced tile and the discarded one count too.
    EXPECT_EQ(mailbox.statistics(), (NativeFrameMailbox<int>::Statistics{5 * 64 * 64, 3 * 128 * 64 + 64 * 64}));
}

}  // namespace
}  // namespace zd::shared
