import QtQuick
import Zendrift.Design

// The short bar between two steps: a faint track that fills with the accent from its start edge
// when lit. Under reduce motion the full-length fill fades instead of growing.
Item {
    id: connector

    property bool lit: false
    property bool vertical: false
    property color accent: OrvoShellColor.blue.color
    property bool reduceMotion: false

    readonly property real fillScale: lit || reduceMotion ? 1 : 0.001
    readonly property real fillOpacity: reduceMotion && !lit ? 0 : 1

    implicitWidth: vertical ? 3 : 24
    implicitHeight: vertical ? 24 : 3

    OrvoContinuousShape {
        objectName: "track"
        anchors.fill: parent
        radius: 12
        fillColor: OrvoSystemColors.withOpacity(connector.accent, 0.16)
    }
    OrvoContinuousShape {
        id: fill
        objectName: "fill"
        width: connector.vertical ? 3 : 24
        height: connector.vertical ? 24 : 3
        radius: 12
        fillColor: connector.accent
        opacity: connector.fillOpacity
        property real grown: connector.fillScale
        transform: Scale {
            origin.x: 0
            origin.y: 0
            xScale: connector.vertical ? 1 : fill.grown
            yScale: connector.vertical ? fill.grown : 1
        }
        Behavior on grown {
            id: growing
            // Lighting grows in 0.6 s, going dark shrinks in 0.25 s.
            NumberAnimation {
                duration: connector.reduceMotion ? OrvoMotion.reducedDuration : (growing.targetValue >= 1 ? 600 : 250)
                easing.type: Easing.Bezier
                easing.bezierCurve: connector.reduceMotion ? OrvoMotion.easeInOut : OrvoMotion.easeOut
            }
        }
        Behavior on opacity {
            NumberAnimation {
                duration: OrvoMotion.reducedDuration
                easing.type: Easing.Bezier
                easing.bezierCurve: connector.reduceMotion ? OrvoMotion.easeInOut : OrvoMotion.easeOut
            }
        }
    }
}
