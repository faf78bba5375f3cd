import QtQuick
import Zendrift.Design

// The stage itself: floor shadow, connection glyph, and the tablet and the Mac (or the empty slot)
// standing in the rings' centres, leaning apart until they connect. A new arrival tick of 1 or
// more pops the Mac in (fades it in under reduce motion).
Item {
    id: stage

    property real progress: 0
    property orvoShellColor accent: OrvoShellColor.blue
    property int rightDevice: OrvoStageRightDevice.Mac
    property var onAddMac: null
    property int arrivalTick: 0
    property var transitionNamespace: null
    property real arrivalScale: 1
    property real arrivalOpacity: 1
    readonly property alias arrival: arrival

    readonly property bool reduceMotion: OrvoEnvironment.reduceMotion
    readonly property real s: OrvoStageLayout.scale(width, height)
    readonly property real e: OrvoStageLayout.halfDistance(progress, s)

    function source(id) {
        return OrvoFirstConnectZoomSource.make(id, transitionNamespace === null || transitionNamespace === undefined
                                                   ? "" : String(transitionNamespace))
    }

    function playArrival() {
        arrival.stop()
        fadeIn.stop()
        if (arrivalTick < 1) return
        if (reduceMotion) {
            arrivalOpacity = 0
            fadeIn.start()
        } else {
            arrivalScale = 0.9
            arrival.start()
        }
    }
    onArrivalTickChanged: playArrival()
    Component.onCompleted: playArrival()

    // A spring of response 0.5 s and damping fraction 0.58: about 1 % overshoot, settled within
    // 0.65 s. The animation steps every 16 ms, so its constants are fitted to that response.
    SpringAnimation {
        id: arrival
        target: stage
        property: "arrivalScale"
        to: 1
        spring: 2.3
        damping: 0.21
        epsilon: 0.0005
    }
    NumberAnimation {
        id: fadeIn
        target: stage
        property: "arrivalOpacity"
        to: 1
        duration: 300
        easing.type: Easing.Bezier
        easing.bezierCurve: OrvoMotion.easeInOut
    }

    OrvoShadow {
        objectName: "floorShadow"
        readonly property real ellipseWidth: 550 * stage.s
        readonly property real ellipseHeight: 38 * stage.s
        x: stage.width / 2 - ellipseWidth / 2 - spread
        y: stage.height / 2 + 225 * stage.s - ellipseHeight / 2 - spread
        width: ellipseWidth + 2 * spread
        height: ellipseHeight + 2 * spread
        color: Qt.rgba(0, 0, 0, 0.05)
        blurRadius: 10
        shapes: [{x: 0, y: 0, width: ellipseWidth, height: ellipseHeight, ellipse: true}]
    }

    OrvoR7ConnectionGlyph {
        objectName: "glyph"
        anchors.fill: parent
        progress: stage.progress
        accent: stage.accent
    }

    OrvoDevicePicture {
        objectName: "tabletPicture"
        tablet: true
        accent: stage.accent
        x: stage.width / 2 - stage.e - width / 2
        y: stage.height / 2 - height / 2
        scale: stage.s
        rotation: OrvoStageLayout.tabletRotation(stage.progress)
        OrvoFirstConnectTransition.source: stage.source(OrvoFirstConnectTransitionID.iPad)
    }

    OrvoEmptyMacSlot {
        objectName: "emptyMacSlot"
        visible: stage.rightDevice === OrvoStageRightDevice.AddMac
        accent: stage.accent
        tapAction: function () { if (stage.onAddMac) stage.onAddMac() }
        x: stage.width / 2 + stage.e - width / 2
        y: stage.height / 2 - height / 2
        scale: stage.s
        OrvoFirstConnectTransition.source: stage.source(OrvoFirstConnectTransitionID.emptyMacSeat)
    }

    OrvoDevicePicture {
        objectName: "macPicture"
        visible: stage.rightDevice === OrvoStageRightDevice.Mac
        tablet: false
        accent: stage.accent
        x: stage.width / 2 + stage.e - width / 2
        y: stage.height / 2 - height / 2
        scale: stage.s * stage.arrivalScale
        opacity: stage.arrivalOpacity
        rotation: OrvoStageLayout.macRotation(stage.progress)
        OrvoFirstConnectTransition.source: stage.source(OrvoFirstConnectTransitionID.mac)
    }
}
