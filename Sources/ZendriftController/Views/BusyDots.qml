import QtQuick
import Zendrift.Design

// A small indeterminate progress indicator: three dots that pulse in turn (still with reduce motion).
Row {
    id: dots

    property bool running: false
    property int phase: 0
    readonly property color tint: OrvoSystemColors.secondary(OrvoEnvironment.colorScheme)

    spacing: 3
    Accessible.role: Accessible.ProgressBar
    Timer {
        interval: 300
        repeat: true
        running: dots.running && !OrvoEnvironment.reduceMotion
        onTriggered: dots.phase = (dots.phase + 1) % 3
    }
    Repeater {
        model: 3
        delegate: Rectangle {
            required property int index
            width: 6
            height: 6
            radius: 3
            color: dots.tint
            opacity: dots.phase === index ? 1 : 0.35
        }
    }
}
