import QtQuick
import Zendrift.Design

// One step of the first-connect track: a numbered dot coloured by phase. A step that turns failed
// shakes sideways for a moment; under reduce motion it stays put and dims instead, and only then
// are its phase changes animated.
Item {
    id: dot

    property int phase: OrvoFirstConnectNodePhase.Pending
    property int index: 0
    property color accent: OrvoShellColor.blue.color
    property bool reduceMotion: false
    property real shake: 0
    readonly property alias shakeTask: shakeTask

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property bool pending: phase === OrvoFirstConnectNodePhase.Pending
    readonly property bool failed: phase === OrvoFirstConnectNodePhase.Failed
    readonly property color fill: pending ? OrvoSoftPalette.surface(scheme)
                                          : failed ? OrvoSystemColors.orange(scheme) : accent
    readonly property color stroke: pending ? OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(scheme), 0.28)
                                            : failed ? OrvoSystemColors.orange(scheme) : accent
    readonly property real borderWidth: pending ? 1.5 : 2
    readonly property int animationDuration: reduceMotion ? OrvoMotion.reducedDuration : 0

    implicitWidth: 34
    implicitHeight: 34
    opacity: reduceMotion && failed ? 0.55 : 1

    Behavior on opacity {
        enabled: dot.reduceMotion
        NumberAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
    }

    Item {
        id: face
        objectName: "face"
        width: 34
        height: 34
        anchors.verticalCenter: parent.verticalCenter
        x: dot.reduceMotion ? 0 : dot.shake

        OrvoContinuousShape {
            id: disc
            objectName: "disc"
            anchors.fill: parent
            radius: 17
            fillColor: dot.fill
            strokeColor: dot.stroke
            strokeWidth: dot.borderWidth
            Behavior on fillColor {
                enabled: dot.reduceMotion
                ColorAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
            }
            Behavior on strokeColor {
                enabled: dot.reduceMotion
                ColorAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
            }
        }
        Text {
            objectName: "number"
            anchors.centerIn: parent
            visible: opacity > 0
            opacity: dot.phase === OrvoFirstConnectNodePhase.Pending || dot.phase === OrvoFirstConnectNodePhase.Current ? 1 : 0
            text: qsTr("%1").arg(dot.index + 1)
            font: OrvoTextStyles.font(OrvoTextStyles.Caption, Font.DemiBold, OrvoEnvironment.textSize)
            color: dot.pending ? OrvoSystemColors.secondary(dot.scheme) : "white"
            Behavior on opacity {
                enabled: dot.reduceMotion
                NumberAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
            }
        }
        Repeater {
            model: [{phase: OrvoFirstConnectNodePhase.Complete, symbol: "checkmark"},
                    {phase: OrvoFirstConnectNodePhase.Failed, symbol: "exclamationmark"}]
            OrvoSymbol {
                required property var modelData
                objectName: modelData.symbol
                anchors.centerIn: parent
                width: implicitWidth
                height: implicitHeight
                visible: opacity > 0
                opacity: dot.phase === modelData.phase ? 1 : 0
                name: modelData.symbol
                pointSize: OrvoTextStyles.size(OrvoTextStyles.Caption, OrvoEnvironment.textSize)
                weight: Font.Bold
                color: "white"
                Behavior on opacity {
                    enabled: dot.reduceMotion
                    NumberAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
                }
            }
        }
    }

    // The failure shake: five 0.05 s legs out to 5 points and back, ending out; 290 ms after the
    // start the dot stands in its place again.
    SequentialAnimation {
        id: shakeTask
        PropertyAction { target: dot; property: "shake"; value: 0 }
        NumberAnimation { target: dot; property: "shake"; from: 0; to: 5; duration: 50 }
        NumberAnimation { target: dot; property: "shake"; from: 5; to: 0; duration: 50 }
        NumberAnimation { target: dot; property: "shake"; from: 0; to: 5; duration: 50 }
        NumberAnimation { target: dot; property: "shake"; from: 5; to: 0; duration: 50 }
        NumberAnimation { target: dot; property: "shake"; from: 0; to: 5; duration: 50 }
        // Holds for the rest of the 290 ms (an animation, not a pause: it runs on the animation clock).
        NumberAnimation { target: dot; property: "shake"; from: 5; to: 5; duration: 40 }
        PropertyAction { target: dot; property: "shake"; value: 0 }
    }

    function stopTask() {
        shakeTask.stop()
        shake = 0
    }
    function restartTask() {
        stopTask()
        // Reads the phase itself: in a change handler the bindings on it may not have run yet.
        if (phase === OrvoFirstConnectNodePhase.Failed && !reduceMotion && visible) shakeTask.start()
    }

    onPhaseChanged: restartTask()
    onVisibleChanged: visible ? restartTask() : stopTask()
    Component.onCompleted: restartTask()
    Component.onDestruction: stopTask()
}
