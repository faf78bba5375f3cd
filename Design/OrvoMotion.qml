pragma Singleton
import QtQuick

// The design's animation curves, as cubic Bézier control points for Easing.Bezier.
QtObject {
    readonly property var easeInOut: [0.42, 0, 0.58, 1, 1, 1]
    readonly property var easeOut: [0, 0, 0.58, 1, 1, 1]
    // The common fallback under reduce motion: ease-in-out over 0.25 s.
    readonly property int reducedDuration: 250
}
