import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// Whether the controller may use the accessibility interface, which the keyboard and pointer
// link to the iPad needs: "已授权" once granted, else the button that opens the guide, asks for the
// permission and opens its settings page. Read when shown and every second after.
SetupGroupBox {
    id: group

    // The app model's adapter.
    property var model: null
    readonly property alias accessibilityState: rules.accessibilityState

    AccessibilityPermissionRules {
        id: rules
        model: group.model
    }

    RowLayout {
        objectName: "permissionRow"
        spacing: 8

        OrvoSymbol {
            name: "keyboard"
            pointSize: OrvoTextStyles.size(OrvoTextStyles.Body, OrvoEnvironment.textSize)
            Layout.preferredWidth: implicitWidth
            Layout.preferredHeight: implicitHeight
            color: OrvoSystemColors.primary(group.scheme)
        }
        PlainText {
            objectName: "permissionTitle"
            text: qsTr("用 Mac 键鼠控制 iPad")
            wrapMode: Text.NoWrap
        }
        Item { Layout.fillWidth: true }
        Row {
            objectName: "grantedLabel"
            visible: rules.accessibilityState === "available"
            spacing: 5
            OrvoSymbol {
                name: "checkmark.circle.fill"
                pointSize: OrvoTextStyles.size(OrvoTextStyles.Body, OrvoEnvironment.textSize)
                width: pointSize
                height: pointSize
                color: OrvoSoftPalette.blue
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainText {
                text: qsTr("已授权")
                color: OrvoSoftPalette.blue
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        SetupButton {
            objectName: "setUpAccessibility"
            visible: rules.accessibilityState !== "available"
            text: qsTr("设置辅助功能")
            onClicked: rules.openAccessibilitySetup()
        }
    }
}
