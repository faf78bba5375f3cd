import QtQuick
import Zendrift.Design

// The compact first-connect progress: the connection glyph as a progress ring, a row of small step
// dots and the title and status of the step the caller names, on a soft card. Read as one element
// with the same label and summary as the track.
OrvoSoftSurface {
    id: bar

    property var nodes: []
    property var currentNodeID: null
    property real ringProgress: 0
    property orvoShellColor accent: OrvoShellColor.blue

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property bool reduceMotion: OrvoEnvironment.reduceMotion
    readonly property int currentIndex: OrvoFirstConnectNodeItem.indexOf(nodes, currentNodeID)
    readonly property var current: currentIndex >= 0 ? OrvoFirstConnectNodeItem.rows([nodes[currentIndex]])[0] : null
    // Under reduce motion each whole percent is a new ring that cross-fades in.
    readonly property int ringKey: reduceMotion ? OrvoMotion.hundredths(ringProgress) : 0

    function fill(phase) {
        if (phase === OrvoFirstConnectNodePhase.Pending) return OrvoSoftPalette.surface(scheme)
        if (phase === OrvoFirstConnectNodePhase.Failed) return OrvoSystemColors.orange(scheme)
        return accent.color
    }
    function stroke(phase) {
        if (phase === OrvoFirstConnectNodePhase.Pending) return OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(scheme), 0.28)
        if (phase === OrvoFirstConnectNodePhase.Failed) return OrvoSystemColors.orange(scheme)
        return accent.color
    }
    function statusColor(phase) {
        if (phase === OrvoFirstConnectNodePhase.Current) return OrvoSoftPalette.ink(scheme)
        if (phase === OrvoFirstConnectNodePhase.Failed) return OrvoSystemColors.orange(scheme)
        return OrvoSystemColors.secondary(scheme)
    }

    Accessible.role: Accessible.StaticText
    Accessible.name: qsTr("首次连接进度")
    Accessible.description: OrvoFirstConnectAccessibility.value(nodes)

    onNodesChanged: steps.sync(nodes)
    Component.onCompleted: steps.sync(nodes)

    OrvoKeyedModel {
        id: steps
    }

    Item {
        id: content
        readonly property real fixedWidth: ring.width + 12 + dots.width + 12

        implicitWidth: 14 + fixedWidth + (textStack.visible ? textStack.idealWidth : 0) + 14
        implicitHeight: 9 + Math.max(ring.height, dots.height, textStack.visible ? textStack.height : 0) + 9

        OrvoIdentityFade {
            id: ring
            objectName: "ring"
            x: 14
            width: 62
            height: 30
            anchors.verticalCenter: parent.verticalCenter
            key: bar.ringKey
            duration: 300
            delegate: Component {
                OrvoR7ConnectionGlyph {
                    objectName: "glyph"
                    anchors.fill: parent
                    progress: bar.ringProgress
                    accent: bar.accent
                    Behavior on progress {
                        NumberAnimation {
                            duration: bar.reduceMotion ? 300 : 650
                            easing.type: Easing.Bezier
                            easing.bezierCurve: OrvoMotion.easeInOut
                        }
                    }
                }
            }
        }

        Row {
            id: dots
            objectName: "dots"
            x: ring.x + ring.width + 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 5

            Repeater {
                model: steps

                Item {
                    id: nodeDot
                    required property string nodeId
                    required property int phase

                    objectName: "nodeDot-" + nodeId
                    width: 9
                    height: 9

                    OrvoContinuousShape {
                        anchors.fill: parent
                        radius: 4.5
                        fillColor: bar.fill(nodeDot.phase)
                        strokeColor: bar.stroke(nodeDot.phase)
                        strokeWidth: nodeDot.phase === OrvoFirstConnectNodePhase.Pending ? 1 : 1.5
                        Behavior on fillColor {
                            enabled: bar.reduceMotion
                            ColorAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
                        }
                        Behavior on strokeColor {
                            enabled: bar.reduceMotion
                            ColorAnimation { duration: OrvoMotion.reducedDuration; easing.type: Easing.Bezier; easing.bezierCurve: OrvoMotion.easeInOut }
                        }
                    }
                    // A 15-point circle stroked 3 wide along its outline: the same ring as an
                    // 18-point circle stroked inside its border.
                    OrvoContinuousShape {
                        objectName: "halo"
                        visible: nodeDot.phase === OrvoFirstConnectNodePhase.Current
                        width: 18
                        height: 18
                        anchors.centerIn: parent
                        radius: 9
                        strokeWidth: 3
                        strokeColor: OrvoSystemColors.withOpacity(bar.accent.color, 0.3)
                    }
                }
            }
        }

        Column {
            id: textStack
            objectName: "currentStep"
            visible: bar.current !== null
            readonly property real idealWidth: Math.max(currentTitle.implicitWidth, currentStatus.implicitWidth)
            x: dots.x + dots.width + 12
            width: Math.max(0, content.width - x - 14)
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1

            Text {
                id: currentTitle
                objectName: "currentTitle"
                width: parent.width
                text: bar.current ? bar.current.title : ""
                font: OrvoTextStyles.font(OrvoTextStyles.Caption, Font.DemiBold, OrvoEnvironment.textSize)
                color: OrvoSoftPalette.ink(bar.scheme)
                elide: Text.ElideRight
            }
            Text {
                id: currentStatus
                objectName: "currentStatus"
                width: parent.width
                text: bar.current ? bar.current.statusText : ""
                font: OrvoTextStyles.font(OrvoTextStyles.Caption2, Font.Normal, OrvoEnvironment.textSize)
                color: bar.current ? bar.statusColor(bar.current.phase) : "transparent"
                wrapMode: Text.Wrap
            }
        }
    }
}
