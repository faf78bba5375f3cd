/*
 * Checks how a connection mood or an override becomes a progress, how that progress spaces and
 * tilts two pictures, and that a rendered wallpaper fills its image. Clamping happens per use: the
 * spacing limits progress, the rotations do not.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <limits>
#include <vector>

#include "Design/OrvoStage.hpp"
#include "Design/OrvoWallpaper.hpp"

namespace zd {
namespace {

using Stage = OrvoStageGeometry;
namespace M = OrvoConnectionMood;

TEST(OrvoStageGeometry, ProgressFromTheMoodOrTheOverride) {
    EXPECT_EQ(Stage::moodProgress(M::Idle), 0);
    EXPECT_EQ(Stage::moodProgress(M::Connecting), 0.25);
    EXPECT_EQ(Stage::moodProgress(M::Connected), 1);
    EXPECT_EQ(Stage::moodProgress(M::Attention), 0);
    // An invalid variant and one holding a null pointer both count as no override, so the mood
    // decides.
    EXPECT_EQ(Stage::stageProgress(M::Connected, QVariant()), 1);
    EXPECT_EQ(Stage::stageProgress(M::Connected, QVariant::fromValue(nullptr)), 1);
    EXPECT_EQ(Stage::stageProgress(M::Connected, 0.5), 0.5);
    EXPECT_EQ(Stage::stageProgress(M::Idle, -0.3), -0.3);
}

TEST(OrvoStageGeometry, PicturesStandInTheRingCentres) {
    // Connecting puts the centres 504 design points apart.
    EXPECT_DOUBLE_EQ(Stage::halfDistance(0.25, 1), 252);
    // Half of 560 is 280, times the scale 0.5. Below, progress -1 is held to 0 and gives the full
    // 280.
    EXPECT_DOUBLE_EQ(Stage::halfDistance(0, 0.5), 140);
    EXPECT_DOUBLE_EQ(Stage::halfDistance(-1, 1), 280);
    EXPECT_DOUBLE_EQ(Stage::scale(580, 580 * 520.0 / 1080), 580 / 1080.0);
    EXPECT_DOUBLE_EQ(Stage::scale(2000, 520), 1);
    // Rotations follow the raw progress, unclamped.
    EXPECT_DOUBLE_EQ(Stage::tabletRotation(0), -8);
    EXPECT_DOUBLE_EQ(Stage::macRotation(0), 6);
    EXPECT_DOUBLE_EQ(Stage::tabletRotation(1), 0);
    // The tilt shrinks linearly to 0 at progress 1, so -0.5 gives 6 * 1.5 = 9.
    EXPECT_DOUBLE_EQ(Stage::macRotation(-0.5), 9);
}

TEST(OrvoStageGeometry, IdentityOnlyForAnOverrideUnderReduceMotion) {
    struct Case {
        QVariant override;
        bool reduceMotion;
        int identity;
    };
    // Hundredths are cut, not rounded: 0.509 gives 50, the same as 0.504. Without reduced motion
    // or without an override the result is 0, and NaN gets the smallest int.
    for (const auto& c : std::vector<Case>{{0.504, true, 50},
                                           {0.509, true, 50},
                                           {0.52, true, 52},
                                           {0.52, false, 0},
                                           {QVariant(), true, 0},
                                           {std::nan(""), true, std::numeric_limits<int>::min()}}) {
        EXPECT_EQ(Stage::identity(c.override, c.reduceMotion), c.identity) << c.override.toDouble();
    }
}

TEST(OrvoWallpaper, CutHardAtItsBounds) {
    const QImage image = OrvoWallpaper::render({120, 180});
    ASSERT_EQ(image.size(), QSize(120, 180));
    // Opaque to the very edge (no antialiased border), with the gradient running corner to corner.
    for (QPoint p : {QPoint(0, 0), QPoint(119, 0), QPoint(0, 179), QPoint(119, 179)}) {
        EXPECT_EQ(image.pixelColor(p).alpha(), 255) << p.x() << "," << p.y();
    }
    // Opposite corners must differ, which a flat fill would not satisfy.
    EXPECT_NE(image.pixelColor(1, 1), image.pixelColor(118, 178));
}

}  // namespace
}  // namespace zd
