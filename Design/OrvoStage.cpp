/*
 * Turns a mood or an explicit override into a progress, and a progress and stage size into
 * positions. OrvoStageLayout, the QML face, clamps its integer moods and passes the work to
 * OrvoStageGeometry.
 */
#include "Design/OrvoStage.hpp"

#include <algorithm>

#include "Design/OrvoMotion.hpp"
#include "Design/OrvoR7Geometry.hpp"

namespace zd {

namespace {

// A present override is a number; absent is null or undefined.
bool present(const QVariant& value) {
    return value.isValid() && !value.isNull() && value.canConvert<double>();
}

}  // namespace

qreal OrvoStageGeometry::moodProgress(OrvoConnectionMood::Mood mood) {
    switch (mood) {
        // A quarter is below OrvoR7Geometry::contactProgress, about 0.48, so the rings are still
        // apart while connecting.
        case OrvoConnectionMood::Connecting: return 0.25;
        case OrvoConnectionMood::Connected: return 1;
        case OrvoConnectionMood::Idle:
        case OrvoConnectionMood::Attention: return 0;
    }
    return 0;
}

qreal OrvoStageGeometry::stageProgress(OrvoConnectionMood::Mood mood, const QVariant& progressOverride) {
    return present(progressOverride) ? progressOverride.toDouble() : moodProgress(mood);
}

// The tighter side decides, so the whole box fits: 540 by 520 gives min(1, 0.5) = 0.5.
qreal OrvoStageGeometry::scale(qreal width, qreal height) { return std::min(height / 520, width / 1080); }

qreal OrvoStageGeometry::halfDistance(qreal progress, qreal scale) {
    // At scale 1 this runs from 280 at progress 0 to 168 at 1.
    return scale * OrvoR7Geometry::distance(progress) / 2;
}

int OrvoStageGeometry::identity(const QVariant& progressOverride, bool reduceMotion) {
    if (!reduceMotion || !present(progressOverride)) return 0;
    return OrvoMotion::hundredthsOf(progressOverride.toDouble());
}

qreal OrvoStageLayout::moodProgress(int mood) const {
    // QML passes a plain int, so it is brought into the enum's range before the cast: 7 counts as
    // Attention.
    return OrvoStageGeometry::moodProgress(OrvoConnectionMood::Mood(std::clamp(mood, 0, 3)));
}

qreal OrvoStageLayout::stageProgress(int mood, const QVariant& progressOverride) const {
    return OrvoStageGeometry::stageProgress(OrvoConnectionMood::Mood(std::clamp(mood, 0, 3)), progressOverride);
}

}  // namespace zd
