import QtQuick
import Zendrift.Design

// The connection stage of the controller's windows: the iPad and the Mac (or a slot to add one)
// in the rings of the connection glyph, drawn together as far as the mood or the override says,
// with the two names underneath. Changes of progress are animated; under reduce motion each new
// hundredth of an override cross-fades in a new stage instead.
Item {
    id: connection

    property int mood: OrvoConnectionMood.Idle
    property string leftName
    property string rightName
    property orvoShellColor accent: OrvoShellColor.blue
    property int rightDevice: OrvoStageRightDevice.Mac
    property var rightNotice: null
    property var progressOverride: null
    property int arrivalTick: 0
    property var onAddMac: null
    property var transitionNamespace: null

    readonly property bool reduceMotion: OrvoEnvironment.reduceMotion
    readonly property real progress: OrvoStageLayout.stageProgress(mood, progressOverride)
    readonly property int stageIdentity: OrvoStageLayout.identity(progressOverride, reduceMotion)
    readonly property bool hasNotice: rightNotice !== null && rightNotice !== undefined
    readonly property real stageWidth: Math.min(580, width)
    readonly property real stageHeight: stageWidth * 520 / 1080
    readonly property Item stage: stageFade.current ? stageFade.current.children[0] : null

    implicitWidth: 580
    implicitHeight: stageHeight + 12 + names.height

    OrvoIdentityFade {
        id: stageFade
        objectName: "stageFade"
        x: (connection.width - width) / 2
        width: connection.stageWidth
        height: connection.stageHeight
        key: connection.stageIdentity
        duration: OrvoMotion.reducedDuration
        delegate: Component {
            OrvoSoftStage {
                objectName: "stage"
                anchors.fill: parent
                progress: connection.progress
                accent: connection.accent
                rightDevice: connection.rightDevice
                onAddMac: connection.onAddMac
                arrivalTick: connection.arrivalTick
                transitionNamespace: connection.transitionNamespace
                Behavior on progress {
                    NumberAnimation {
                        duration: connection.reduceMotion ? 300 : 650
                        easing.type: Easing.Bezier
                        easing.bezierCurve: OrvoMotion.easeInOut
                    }
                }
            }
        }
    }

    Row {
        id: names
        objectName: "names"
        y: stageFade.height + 12
        width: connection.width
        spacing: 24

        readonly property real columnWidth: (width - spacing) / 2
        readonly property color color: OrvoSystemColors.secondary(OrvoEnvironment.colorScheme)
        readonly property font font: OrvoTextStyles.font(OrvoTextStyles.Subheadline, Font.Normal, OrvoEnvironment.textSize)

        Accessible.role: Accessible.StaticText
        Accessible.name: [connection.leftName, connection.rightName].concat(
                             connection.hasNotice ? [String(connection.rightNotice)] : []).join(", ")

        Text {
            objectName: "leftName"
            width: names.columnWidth
            text: connection.leftName
            textFormat: Text.PlainText
            font: names.font
            color: names.color
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
        Column {
            width: names.columnWidth
            spacing: 5
            Text {
                objectName: "rightName"
                width: parent.width
                text: connection.rightName
                textFormat: Text.PlainText
                font: names.font
                color: names.color
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            Text {
                objectName: "rightNotice"
                visible: connection.hasNotice
                width: parent.width
                text: connection.hasNotice ? String(connection.rightNotice) : ""
                textFormat: Text.PlainText
                font: OrvoTextStyles.font(OrvoTextStyles.Caption, Font.Normal, OrvoEnvironment.textSize)
                color: names.color
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }
}
