import QtQuick
import QtQuick.Layouts
import Zendrift.Design

// The accessibility guide's panel: the permission's state, how to grant it, the application to
// drag into the permission list, the settings page, the file manager and, once granted, the way
// back to the main window. The panel that hosts it re-reads the state every second.
Item {
    id: guide

    // The reading: state ("available", "permissionRequired", "unavailable"), title and detail.
    property var access: ({state: "unavailable", title: "", detail: ""})
    // The application's icon, and its location as a file URL for the drag.
    property url iconSource
    property string applicationURL: ""
    readonly property bool granted: access.state === "available"
    readonly property int scheme: OrvoEnvironment.colorScheme

    signal continueRequested()
    signal openSettingsRequested()
    signal revealRequested()

    implicitWidth: 400
    implicitHeight: 300

    Rectangle {
        anchors.fill: parent
        color: OrvoSoftPalette.background(guide.scheme)
    }

    // The panel keeps its size; where the text size makes the content taller, it scrolls.
    Flickable {
        objectName: "guideScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

        ColumnLayout {
            id: column
            objectName: "guideColumn"
            x: 20
            y: 20
            width: guide.width - 40
            spacing: 12

            RowLayout {
                objectName: "guideHeading"
                spacing: 6
                OrvoSymbol {
                    objectName: "guideSymbol"
                    name: guide.granted ? "checkmark.circle.fill" : "accessibility"
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Headline, OrvoEnvironment.textSize)
                    Layout.preferredWidth: pointSize
                    Layout.preferredHeight: pointSize
                    color: heading.color
                }
                PlainText {
                    id: heading
                    objectName: "guideTitle"
                    text: guide.access.title
                    textStyle: OrvoTextStyles.Headline
                    color: guide.granted ? OrvoSoftPalette.blue : OrvoSystemColors.primary(guide.scheme)
                    Layout.fillWidth: true
                }
            }
            PlainText {
                objectName: "guideMessage"
                Layout.fillWidth: true
                textStyle: OrvoTextStyles.Callout
                text: guide.granted ? guide.access.detail
                                    : qsTr("在“隐私与安全性”中打开“辅助功能”（部分系统称“设备控制和数据访问”），开启 Orvo 助手。若列表中没有，可将下方应用拖入列表，或用 + 添加。")
            }

            // The application itself, to drop into the permission list.
            Item {
                id: dragCard
                objectName: "dragCard"
                visible: !guide.granted
                Layout.fillWidth: true
                implicitHeight: cardRow.implicitHeight + 20
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Orvo 助手应用，可拖入系统设置；也可使用下方在访达中显示按钮")

                OrvoContinuousShape {
                    anchors.fill: parent
                    radius: 12
                    fillColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(guide.scheme), 0.06)
                }
                RowLayout {
                    id: cardRow
                    anchors.fill: parent
                    anchors.margins: 10
                    spacing: 10
                    Image {
                        id: icon
                        objectName: "applicationIcon"
                        source: guide.iconSource
                        visible: status === Image.Ready
                        sourceSize: Qt.size(60, 60)
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                        fillMode: Image.PreserveAspectFit
                    }
                    // Without an icon of its own the application shows as a computer.
                    OrvoSymbol {
                        visible: icon.status !== Image.Ready
                        name: "laptopcomputer"
                        pointSize: 30
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                        color: OrvoSoftPalette.blue
                    }
                    Column {
                        spacing: 3
                        Layout.fillWidth: true
                        PlainText {
                            text: qsTr("Orvo 助手")
                            textStyle: OrvoTextStyles.Callout
                            weight: Font.Bold
                            wrapMode: Text.NoWrap
                        }
                        PlainText {
                            text: qsTr("拖到系统设置的权限列表")
                            textStyle: OrvoTextStyles.Caption
                            secondary: true
                            wrapMode: Text.NoWrap
                        }
                    }
                    OrvoSymbol {
                        name: "arrow.up.forward"
                        pointSize: OrvoTextStyles.size(OrvoTextStyles.Body, OrvoEnvironment.textSize)
                        Layout.preferredWidth: pointSize
                        Layout.preferredHeight: pointSize
                        color: OrvoSystemColors.secondary(guide.scheme)
                    }
                }
                // What travels: the application's location; the card itself stays in place.
                Item {
                    id: dragItem
                    objectName: "dragItem"
                    width: 30
                    height: 30
                    Drag.active: cardDrag.drag.active
                    Drag.dragType: Drag.Automatic
                    Drag.supportedActions: Qt.CopyAction | Qt.LinkAction
                    Drag.mimeData: ({"text/uri-list": guide.applicationURL + "\r\n"})
                }
                MouseArea {
                    id: cardDrag
                    anchors.fill: parent
                    drag.target: dragItem
                    // The drag belongs to the card, not to the scrolling.
                    preventStealing: true
                    onReleased: { dragItem.x = 0; dragItem.y = 0 }
                }
            }

            PlainText {
                objectName: "guideNote"
                Layout.fillWidth: true
                text: qsTr("用于连接和检查 Mac 与 iPad 的键鼠控制；权限由你在系统设置中管理。")
                textStyle: OrvoTextStyles.Caption
                secondary: true
            }

            RowLayout {
                objectName: "guideButtons"
                spacing: 8
                SetupButton {
                    objectName: "openSettings"
                    visible: !guide.granted
                    text: qsTr("打开系统设置")
                    onClicked: guide.openSettingsRequested()
                }
                SetupButton {
                    objectName: "revealApplication"
                    visible: !guide.granted
                    text: qsTr("在访达中显示")
                    onClicked: guide.revealRequested()
                }
                SetupButton {
                    objectName: "continueButton"
                    visible: guide.granted
                    prominent: true
                    text: qsTr("返回助手继续")
                    onClicked: guide.continueRequested()
                }
            }

            PlainText {
                objectName: "guideFooter"
                Layout.fillWidth: true
                text: guide.access.state === "unavailable" ? guide.access.detail
                                                           : qsTr("返回助手后会重新检查；刚修改权限但仍无法使用时，请保存设置后重新打开助手。")
                textStyle: OrvoTextStyles.Caption
                secondary: true
            }
        }
    }
}
