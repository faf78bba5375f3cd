import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The failure card: the engine's last failure with its remedy, the spare-display warning, the
// action row and the code, on a light orange rounded rectangle. The rules are in FailureCard.
Item {
    id: view

    property var app: null
    readonly property alias rules: rules
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color orange: OrvoSystemColors.orange(scheme)

    visible: rules.shown
    implicitWidth: column.implicitWidth + 36
    implicitHeight: column.implicitHeight + 36

    FailureCard { id: rules; app: view.app }

    OrvoContinuousShape {
        anchors.fill: parent
        radius: 14
        fillColor: OrvoSystemColors.withOpacity(view.orange, 0.08)
    }
    ColumnLayout {
        id: column
        x: 18
        y: 18
        width: view.width - 36
        spacing: 9
        RowLayout {
            spacing: 6
            OrvoSymbol {
                name: "exclamationmark.triangle.fill"
                pointSize: OrvoTextStyles.size(OrvoTextStyles.Headline, OrvoEnvironment.textSize)
                Layout.preferredWidth: pointSize
                Layout.preferredHeight: pointSize
                Layout.alignment: Qt.AlignTop
                color: view.orange
            }
            PlainText {
                objectName: "failureMessage"
                Layout.fillWidth: true
                text: rules.message
                textStyle: OrvoTextStyles.Headline
                color: view.orange
            }
        }
        PlainText {
            objectName: "failureRemedy"
            Layout.fillWidth: true
            text: rules.remedy
            textStyle: OrvoTextStyles.Callout
        }
        PlainText {
            objectName: "failureWarning"
            visible: text.length > 0
            Layout.fillWidth: true
            text: rules.warning
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            // A positioner, not a layout: the first action takes its title while the card is
            // still hidden, and a layout does not see a hidden item's new size, so it kept the
            // one the empty title had and the buttons overlapped.
            Row {
                spacing: 8
                SetupButton {
                    objectName: "failureFirstAction"
                    text: rules.firstActionTitle
                    enabled: rules.firstActionEnabled
                    onClicked: rules.performFirstAction()
                }
                SetupButton {
                    objectName: "failureRestore"
                    text: "恢复 Mac 画面"
                    enabled: rules.restoreEnabled
                    onClicked: rules.restore()
                }
                SetupButton {
                    objectName: "openDisplaySettings"
                    text: "打开显示器设置"
                    onClicked: rules.openDisplaySettings()
                }
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "failureCode"
                text: rules.code
                textFormat: Text.PlainText
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                font.family: "monospace"
                font.pixelSize: OrvoTextStyles.size(OrvoTextStyles.Caption, OrvoEnvironment.textSize)
                color: OrvoSystemColors.secondary(view.scheme)
            }
        }
    }
}
