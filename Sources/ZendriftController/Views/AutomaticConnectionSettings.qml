import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// What the controller may do by itself: restore after wake and the remembered mode (edited in
// the working copy, saved or dropped with the sheet), and the login item, which changes at once.
// The login switch always shows the status the system reported last.
Column {
    id: settings

    // The app model's adapter.
    property var model: null
    property bool showsHeading: false
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property bool loginBusy: model !== null && model.loginItemBusy
    readonly property string loginStatus: model ? model.loginItemStatus : ""

    spacing: 14

    AutomaticConnectionRules {
        id: rules
        model: settings.model
    }

    Column {
        width: parent.width
        spacing: 6

        Row {
            objectName: "automaticHeading"
            visible: settings.showsHeading
            spacing: 6
            OrvoSymbol {
                name: "arrow.clockwise"
                pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                width: pointSize
                height: pointSize
                weight: Font.DemiBold
                color: OrvoSystemColors.primary(settings.scheme)
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainText {
                text: qsTr("自动连接")
                weight: Font.DemiBold
                textStyle: OrvoTextStyles.Callout
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        SetupGroupBox {
            width: parent.width
            Column {
                spacing: 14
                SettingsToggle {
                    objectName: "restoreOnWakeToggle"
                    text: qsTr("唤醒后恢复画面")
                    on: settings.model !== null && settings.model.configuration.restoreOnWake
                    onFlipped: (wanted) => rules.setRestoreOnWake(wanted)
                }
                SettingsToggle {
                    objectName: "maintainConnectionToggle"
                    text: qsTr("记住模式并自动重连")
                    on: settings.model !== null && settings.model.configuration.maintainConnection === true
                    onFlipped: (wanted) => rules.setMaintainConnection(wanted)
                }
                DisclosureGroup {
                    objectName: "recoveryNotes"
                    width: parent.width
                    title: qsTr("恢复说明")
                    spacing: 6
                    PlainText {
                        text: qsTr("仅在你明确开启后按已保存的连接意图恢复。重连失败会停止，可在首页手动恢复。重启后仍需先正常登录 Mac。")
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                }
            }
        }
    }

    SetupGroupBox {
        width: parent.width
        Column {
            spacing: 6
            Row {
                spacing: 8
                SettingsToggle {
                    objectName: "loginToggle"
                    switchStyle: true
                    text: qsTr("登录后打开助手")
                    on: settings.loginStatus === "enabled"
                    enabled: settings.model !== null && !settings.loginBusy && !settings.model.configuration.demo
                    onFlipped: (wanted) => rules.switchLoginAtLaunch(wanted)
                    anchors.verticalCenter: parent.verticalCenter
                }
                BusyDots {
                    objectName: "loginProgress"
                    visible: settings.loginBusy
                    running: visible
                    anchors.verticalCenter: parent.verticalCenter
                }
                PlainText {
                    objectName: "loginStatusNote"
                    visible: !settings.loginBusy && settings.loginStatus !== "enabled" && settings.loginStatus !== "disabled"
                    text: qsTr("状态需检查")
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            PlainText {
                objectName: "loginNote"
                width: parent.width
                text: qsTr("立即生效：开关会直接更新系统登录项，无需点“完成”。")
                textStyle: OrvoTextStyles.Caption
                secondary: true
            }
        }
    }
}
