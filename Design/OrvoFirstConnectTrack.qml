import QtQuick
import Zendrift.Design

// The full first-connect progress: the steps side by side with connectors between them, or one
// under another at the accessibility text sizes, on a soft card. Phases and lit connectors are the
// caller's, independent of each other. Read as one element: "首次连接进度" and the summary.
OrvoSoftSurface {
    id: track

    property var nodes: []
    property int litConnectorCount: 0
    property orvoShellColor accent: OrvoShellColor.blue

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property bool reduceMotion: OrvoEnvironment.reduceMotion
    readonly property bool verticalLayout: OrvoEnvironment.accessibilityTextSize
    readonly property int stepCount: steps.count

    function statusColor(phase) {
        if (phase === OrvoFirstConnectNodePhase.Current) return OrvoSoftPalette.ink(scheme)
        if (phase === OrvoFirstConnectNodePhase.Failed) return OrvoSystemColors.orange(scheme)
        return OrvoSystemColors.secondary(scheme)
    }
    function connectorLit(index) { return index < litConnectorCount }

    Accessible.role: Accessible.StaticText
    Accessible.name: qsTr("首次连接进度")
    Accessible.description: OrvoFirstConnectAccessibility.value(nodes)

    onNodesChanged: steps.sync(nodes)
    Component.onCompleted: steps.sync(nodes)

    OrvoKeyedModel {
        id: steps
    }

    Item {
        implicitWidth: (layout.item ? layout.item.implicitWidth : 0) + 32
        implicitHeight: (layout.item ? layout.item.implicitHeight : 0) + 32

        // Switching layouts replaces every step's views.
        Loader {
            id: layout
            x: 16
            y: 16
            width: parent.width - 32
            sourceComponent: track.verticalLayout ? verticalComponent : horizontalComponent
        }
    }

    Component {
        id: horizontalComponent

        Item {
            id: row
            objectName: "horizontalLayout"
            readonly property real connectorsWidth: Math.max(0, track.stepCount - 1) * 32
            readonly property real columnWidth: track.stepCount > 0 ? (width - connectorsWidth) / track.stepCount : 0
            property real idealWidth: 0
            property real tallest: 0

            // Wide enough for the widest step in every one of the equal columns.
            function measure() {
                let widest = 0
                let tall = 0
                for (let i = 0; i < columns.count; ++i) {
                    const column = columns.itemAt(i)
                    if (!column) continue
                    widest = Math.max(widest, column.idealWidth)
                    tall = Math.max(tall, column.implicitHeight)
                }
                idealWidth = widest * columns.count + connectorsWidth
                tallest = tall
            }

            implicitWidth: idealWidth
            implicitHeight: tallest

            Repeater {
                id: columns
                model: steps
                onCountChanged: row.measure()

                Item {
                    id: step
                    required property int index
                    required property string nodeId
                    required property string title
                    required property int phase
                    required property string statusText

                    objectName: "step-" + nodeId
                    readonly property real idealWidth: Math.max(34, titleText.implicitWidth, statusLine.implicitWidth)
                    x: index * (row.columnWidth + 32)
                    width: row.columnWidth
                    implicitHeight: 34 + 7 + titleText.height + 7 + statusLine.height
                    onIdealWidthChanged: row.measure()
                    onImplicitHeightChanged: row.measure()

                    OrvoFirstConnectDot {
                        objectName: "dot-" + step.nodeId
                        anchors.horizontalCenter: parent.horizontalCenter
                        phase: step.phase
                        index: step.index
                        accent: track.accent.color
                        reduceMotion: track.reduceMotion
                    }
                    Text {
                        id: titleText
                        objectName: "title"
                        y: 34 + 7
                        width: parent.width
                        text: step.title
                        font: OrvoTextStyles.font(OrvoTextStyles.Subheadline, Font.DemiBold, OrvoEnvironment.textSize)
                        color: OrvoSoftPalette.ink(track.scheme)
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                    }
                    Text {
                        id: statusLine
                        objectName: "status"
                        y: titleText.y + titleText.height + 7
                        width: parent.width
                        text: step.statusText
                        font: OrvoTextStyles.font(OrvoTextStyles.Caption, Font.Normal, OrvoEnvironment.textSize)
                        color: track.statusColor(step.phase)
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignHCenter
                    }
                    OrvoFirstConnectConnector {
                        objectName: "connector-" + step.index
                        visible: step.index < track.stepCount - 1
                        x: parent.width + 4
                        y: 16
                        lit: track.connectorLit(step.index)
                        accent: track.accent.color
                        reduceMotion: track.reduceMotion
                    }
                }
            }
        }
    }

    Component {
        id: verticalComponent

        Item {
            id: stack
            objectName: "verticalLayout"
            property real idealWidth: 0

            function measure() {
                let ideal = 0
                for (let i = 0; i < rows.count; ++i) {
                    const r = rows.itemAt(i)
                    if (r) ideal = Math.max(ideal, r.idealWidth)
                }
                idealWidth = ideal
            }

            implicitWidth: idealWidth
            implicitHeight: column.height

            Column {
                id: column
                width: parent.width

                Repeater {
                    id: rows
                    model: steps
                    onCountChanged: stack.measure()

                    Column {
                        id: step
                        required property int index
                        required property string nodeId
                        required property string title
                        required property int phase
                        required property string statusText

                        objectName: "step-" + nodeId
                        readonly property real idealWidth: 34 + 14 + Math.max(titleText.implicitWidth,
                                                                              statusLine.visible ? statusLine.implicitWidth : 0)
                        onIdealWidthChanged: stack.measure()
                        width: column.width

                        Row {
                            spacing: 14
                            OrvoFirstConnectDot {
                                objectName: "dot-" + step.nodeId
                                phase: step.phase
                                index: step.index
                                accent: track.accent.color
                                reduceMotion: track.reduceMotion
                            }
                            Column {
                                width: step.width - 34 - 14
                                spacing: 3
                                Text {
                                    id: titleText
                                    objectName: "title"
                                    width: parent.width
                                    text: step.title
                                    font: OrvoTextStyles.font(OrvoTextStyles.Subheadline, Font.DemiBold, OrvoEnvironment.textSize)
                                    color: OrvoSoftPalette.ink(track.scheme)
                                    wrapMode: Text.Wrap
                                }
                                Text {
                                    id: statusLine
                                    objectName: "status"
                                    visible: step.statusText.length > 0
                                    width: parent.width
                                    text: step.statusText
                                    font: OrvoTextStyles.font(OrvoTextStyles.Caption, Font.Normal, OrvoEnvironment.textSize)
                                    color: track.statusColor(step.phase)
                                    wrapMode: Text.Wrap
                                }
                            }
                        }
                        Item {
                            visible: step.index < track.stepCount - 1
                            width: 15 + 3
                            height: visible ? 3 + 24 + 3 : 0
                            OrvoFirstConnectConnector {
                                objectName: "connector-" + step.index
                                x: 15
                                y: 3
                                vertical: true
                                lit: track.connectorLit(step.index)
                                accent: track.accent.color
                                reduceMotion: track.reduceMotion
                            }
                        }
                    }
                }
            }
        }
    }
}
