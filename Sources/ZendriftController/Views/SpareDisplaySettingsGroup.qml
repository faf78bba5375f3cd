import QtQuick
import Zendrift.Design
import Zendrift.Views

// The spare display's switch with its one-line status and, while it is off, the warning. Turning
// it on writes true at once; turning it off asks first, and only "关闭备用屏幕" writes false.
SetupGroupBox {
    id: group

    // The app model's and the engine's adapters.
    property var model: null
    property var engine: null
    property bool showsHeading: false
    readonly property bool confirmDisableSpareDisplay: rules.confirmDisableSpareDisplay
    readonly property var spareDisplayEnabled: model ? model.configuration.spareDisplayEnabled : null
    readonly property string status: rules.status(spareDisplayEnabled, engine !== null && engine.snapshot.virtualReady)

    title: showsHeading ? qsTr("备用屏幕") : ""

    SpareDisplayRules {
        id: rules
        model: group.model
    }

    Column {
        spacing: 8

        SettingsToggle {
            objectName: "spareDisplayToggle"
            text: qsTr("备用屏幕（无头 Mac 需要）")
            on: group.model !== null && group.model.configuration.usesSpareDisplay
            onFlipped: (wanted) => rules.switchSpareDisplay(wanted)
        }
        PlainText {
            objectName: "spareDisplayStatus"
            width: parent.width
            text: group.status
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
        PlainText {
            objectName: "spareDisplayWarning"
            visible: group.spareDisplayEnabled === false
            width: parent.width
            text: qsTr("拔掉所有显示器使用前，请先打开备用屏幕，否则随航断开后 Mac 可能没有画面。")
            textStyle: OrvoTextStyles.Caption
            color: OrvoSystemColors.orange(group.scheme)
        }
    }

    AlertDialog {
        objectName: "disableSpareDisplayAlert"
        presenter: rules
    }
}
