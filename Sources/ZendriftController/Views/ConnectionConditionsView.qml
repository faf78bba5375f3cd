import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The content of "连接详情与诊断": hot keys, the condition tiles, the last-seen line, the basics,
// the actions and the diagnosis checklist. The rules are in ConnectionConditions.
ColumnLayout {
    id: view

    property var app: null
    property color teal: OrvoSoftPalette.blue
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)
    readonly property color orange: OrvoSystemColors.orange(scheme)
    readonly property alias rules: rules

    spacing: 15

    ConnectionConditions { id: rules; app: view.app }

    PlainText {
        objectName: "hotKeyStatus"
        visible: rules.realDevices
        Layout.fillWidth: true
        text: rules.hotKeyStatus
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }
    PlainText {
        objectName: "hotKeyNote"
        visible: rules.realDevices
        Layout.fillWidth: true
        text: rules.hotKeyNote
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }
    RowLayout {
        Layout.fillWidth: true
        PlainText { text: "连接检查"; textStyle: OrvoTextStyles.Headline; wrapMode: Text.NoWrap }
        Item { Layout.fillWidth: true }
        SetupButton {
            objectName: "recheck"
            text: "重新检查"
            enabled: rules.actionsEnabled
            hoverEnabled: true
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "真实模式下会打开显示器设置以检查通用控制。"
            onClicked: rules.recheck()
        }
    }
    RowLayout {
        objectName: "tiles"
        Layout.fillWidth: true
        spacing: 10
        Repeater {
            model: rules.tiles
            delegate: ColumnLayout {
                id: tile
                required property var modelData
                objectName: "tile-" + modelData.title
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                spacing: 8
                PlainText {
                    Layout.fillWidth: true
                    text: tile.modelData.title
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                }
                RowLayout {
                    spacing: 5
                    OrvoSymbol {
                        objectName: "tileIcon"
                        name: tile.modelData.ready ? "checkmark.circle.fill" : "circle.dashed"
                        pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                        Layout.preferredWidth: pointSize
                        Layout.preferredHeight: pointSize
                        color: tile.modelData.ready ? view.teal : view.secondary
                    }
                    PlainText {
                        objectName: "tileState"
                        text: tile.modelData.stateText
                        textStyle: OrvoTextStyles.Callout
                        weight: Font.Medium
                        wrapMode: Text.NoWrap
                    }
                }
            }
        }
    }
    PlainText {
        objectName: "lastSeen"
        visible: rules.lastSeen.length > 0
        Layout.fillWidth: true
        text: "上次确认键鼠已连接：" + rules.lastSeen
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }
    PlainText {
        Layout.fillWidth: true
        text: "重新检查可核验当前键鼠连接；未知状态不表示连接已经断开。"
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }
    BasicsView {
        objectName: "basics"
        visible: rules.basics !== null && rules.basics !== undefined
        Layout.fillWidth: true
        basics: visible ? rules.basics : ({})
    }
    RowLayout {
        spacing: 8
        SetupButton {
            objectName: "diagnose"
            text: "检查连接条件"
            enabled: rules.diagnoseEnabled
            onClicked: rules.diagnose()
        }
        SetupButton {
            objectName: "recoverConnection"
            text: "等待并恢复"
            enabled: rules.actionsEnabled
            onClicked: rules.recoverConnection()
        }
        BusyDots {
            objectName: "diagnosisProgress"
            visible: rules.diagnosing
            running: visible
        }
    }
    DisclosureGroup {
        objectName: "checklist"
        visible: rules.hasReport
        Layout.fillWidth: true
        title: "连接条件 · 已读取与待确认"
        ColumnLayout {
            spacing: 0
            PlainText {
                objectName: "reportTime"
                Layout.fillWidth: true
                text: rules.reportTime
                textStyle: OrvoTextStyles.Caption
                secondary: true
            }
            Repeater {
                model: rules.checklist
                delegate: ColumnLayout {
                    id: row
                    required property var modelData
                    objectName: "condition-" + modelData.id
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    Layout.bottomMargin: 4
                    spacing: 4
                    RowLayout {
                        spacing: 6
                        OrvoSymbol {
                            objectName: "conditionIcon"
                            name: row.modelData.symbol
                            pointSize: OrvoTextStyles.size(OrvoTextStyles.Body, OrvoEnvironment.textSize)
                            Layout.preferredWidth: pointSize
                            Layout.preferredHeight: pointSize
                            color: row.modelData.color === "teal" ? view.teal
                                 : row.modelData.color === "orange" ? view.orange : view.secondary
                        }
                        PlainText { text: row.modelData.title; wrapMode: Text.NoWrap }
                    }
                    PlainText {
                        Layout.fillWidth: true
                        text: row.modelData.detail
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                }
            }
        }
    }
    SetupButton {
        objectName: "disconnectInput"
        visible: rules.realDevices
        text: "断开 iPad 键鼠"
        enabled: rules.actionsEnabled
        onClicked: rules.disconnectInput()
    }
}
