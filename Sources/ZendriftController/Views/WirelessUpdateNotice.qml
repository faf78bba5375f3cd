import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// Offers to replace the installed wireless service while it differs from the application's copy.
// It takes no space at all while no update is needed; it has no frame of its own (its host gives
// one). A failed update leaves its text under the button until the next attempt starts.
Item {
    id: notice

    // The connection setup's adapter.
    property var setup: null
    readonly property bool needed: setup !== null && setup.wirelessUpdateNeeded
    readonly property string failure: setup ? setup.wirelessUpdateError : ""

    visible: needed
    implicitWidth: needed ? content.implicitWidth : 0
    implicitHeight: needed ? content.implicitHeight : 0

    ColumnLayout {
        id: content
        width: notice.width
        spacing: 6
        PlainText {
            Layout.fillWidth: true
            text: "更新 Mac 无线服务"
            textStyle: OrvoTextStyles.Headline
        }
        PlainText {
            Layout.fillWidth: true
            text: "更新后才能恢复视频服务、按 iPad 管理配对，并让已配对的 iPad 在进入随航时启动助手。原配对保留；更新时当前连接会短暂中断。"
        }
        SetupButton {
            objectName: "updateButton"
            text: "更新无线服务…"
            enabled: notice.setup !== null && !notice.setup.busy
            onClicked: notice.setup.updatePairedWirelessService()
        }
        PlainText {
            objectName: "failureLine"
            visible: notice.failure.length > 0
            Layout.fillWidth: true
            text: notice.failure
        }
    }
}
