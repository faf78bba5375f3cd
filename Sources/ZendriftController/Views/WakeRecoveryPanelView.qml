import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The wake-recovery panel on the soft surface. The rules are in WakeRecoveryPanel.
OrvoSoftSurface {
    id: view

    property var app: null
    readonly property alias rules: rules
    readonly property color orange: OrvoSystemColors.orange(scheme)

    visible: rules.shown

    WakeRecoveryPanel { id: rules; app: view.app }

    Item {
        implicitWidth: column.implicitWidth + 36
        implicitHeight: column.implicitHeight + 36
        ColumnLayout {
            id: column
            x: 18
            y: 18
            width: parent.width - 36
            spacing: 9
            RowLayout {
                spacing: 6
                OrvoSymbol {
                    name: "arrow.clockwise"
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Headline, OrvoEnvironment.textSize)
                    Layout.preferredWidth: pointSize
                    Layout.preferredHeight: pointSize
                    color: OrvoSystemColors.primary(view.scheme)
                }
                PlainText {
                    objectName: "recoveryTitle"
                    Layout.fillWidth: true
                    text: rules.title
                    textStyle: OrvoTextStyles.Headline
                }
            }
            PlainText {
                objectName: "recoveryDetail"
                Layout.fillWidth: true
                text: rules.detail
                textStyle: OrvoTextStyles.Callout
            }
            DisclosureGroup {
                objectName: "recoveryDetails"
                Layout.fillWidth: true
                title: "恢复详情"
                titleStyle: OrvoTextStyles.Caption
                titleSecondary: true
                ColumnLayout {
                    spacing: 4
                    PlainText {
                        objectName: "unlockDisplayLine"
                        visible: text.length > 0
                        Layout.fillWidth: true
                        text: rules.unlockDisplayLine
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                    PlainText {
                        objectName: "unlockWaitLine"
                        Layout.fillWidth: true
                        text: rules.unlockWaitLine
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                }
            }
            RowLayout {
                objectName: "contentionWarning"
                visible: rules.contentionWarning.length > 0
                Layout.fillWidth: true
                spacing: 6
                OrvoSymbol {
                    name: "exclamationmark.triangle"
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                    Layout.preferredWidth: pointSize
                    Layout.preferredHeight: pointSize
                    Layout.alignment: Qt.AlignTop
                    color: view.orange
                }
                PlainText {
                    Layout.fillWidth: true
                    text: rules.contentionWarning
                    textStyle: OrvoTextStyles.Callout
                    color: view.orange
                }
            }
            SetupButton {
                objectName: "stopRecovery"
                visible: rules.stopShown
                text: "停止恢复 · ⌃⌥⌘S"
                onClicked: rules.stop()
            }
        }
    }
}
