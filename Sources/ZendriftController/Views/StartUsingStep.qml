import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The wizard's last step: what the first connection will use, then the settings that matter
// before it. Shown, it searches again for the chosen iPad and refreshes the connection setup.
ColumnLayout {
    id: step

    // The wizard's rules and the app model's adapter.
    property var wizard: null
    property var model: null
    readonly property alias rules: rules
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)

    spacing: 18

    StartUsingStepRules {
        id: rules
        wizard: step.wizard
    }

    // 1. Summary.
    ColumnLayout {
        objectName: "summary"
        Layout.fillWidth: true
        spacing: 12
        RowLayout {
            spacing: 8
            OrvoSymbol {
                name: "ipad.landscape"
                pointSize: OrvoTextStyles.size(OrvoTextStyles.Headline, OrvoEnvironment.textSize)
                Layout.preferredWidth: pointSize
                Layout.preferredHeight: pointSize
                color: OrvoSystemColors.primary(step.scheme)
            }
            PlainText {
                objectName: "deviceLine"
                text: rules.deviceLine
                textStyle: OrvoTextStyles.Headline
            }
        }
        PlainText {
            objectName: "targetNotice"
            visible: rules.showTargetNotice
            Layout.fillWidth: true
            text: "正在重新核对目标。若未找到，请唤醒 iPad 后返回第一步重新查找。"
        }
        PlainText {
            objectName: "sharingLine"
            visible: rules.showRealLines
            Layout.fillWidth: true
            text: rules.sharingLine
            secondary: true
        }
        PlainText {
            objectName: "pairingLine"
            visible: rules.showRealLines
            Layout.fillWidth: true
            text: rules.pairingLine
        }
        PlainText {
            objectName: "startHint"
            visible: rules.showRealLines
            Layout.fillWidth: true
            text: "点击后尝试在所选 iPad 上显示 Mac。连接结果以实际画面和核验提示为准。"
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
    }

    // 2. Settings, in their order; the advanced display group exactly once.
    ColumnLayout {
        id: settings
        objectName: "settings"
        Layout.fillWidth: true
        spacing: 18
        AppearanceColorGroup {
            objectName: "appearanceGroup"
            Layout.fillWidth: true
        }
        SpareDisplaySettingsGroup {
            objectName: "spareDisplayGroup"
            visible: rules.showSpareDisplayGroup
            Layout.fillWidth: true
            model: step.model
            engine: step.model ? step.model.engine : null
            showsHeading: true
        }
        Loader {
            objectName: "advancedFirst"
            active: rules.advancedFirst
            visible: active
            Layout.fillWidth: true
            sourceComponent: advancedGroup
        }
        AutomaticConnectionSettings {
            objectName: "automaticGroup"
            visible: rules.showAutomaticGroup
            Layout.fillWidth: true
            model: step.model
            showsHeading: true
        }
        PlainText {
            objectName: "automaticCaption"
            visible: !rules.showAutomaticGroup
            Layout.fillWidth: true
            text: "首次连接成功后，可在“设备与连接”中选择唤醒恢复和登录启动。当前不会自动开启这些选项。"
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
        AccessibilityPermissionGroup {
            objectName: "accessibilityGroup"
            visible: rules.showAccessibilityGroup
            Layout.fillWidth: true
            model: step.model
        }
        Loader {
            objectName: "advancedLast"
            active: !rules.advancedFirst
            visible: active
            Layout.fillWidth: true
            sourceComponent: advancedGroup
        }
    }

    // 3.
    PlainText {
        objectName: "spareCaption"
        visible: rules.showSpareCaption
        Layout.fillWidth: true
        text: "助手会创建一块备用屏幕，供无头使用时兜底；Mac 有自己的屏幕时，可在“设备与连接”中关闭。"
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }

    Component {
        id: advancedGroup
        AdvancedDisplaySettingsGroup {
            objectName: "advancedGroup"
            model: step.model
            isExpanded: step.wizard !== null && step.wizard.showAdvancedDisplay
            onIsExpandedChanged: if (step.wizard && isExpanded !== step.wizard.showAdvancedDisplay)
                                     step.wizard.showAdvancedDisplay = isExpanded
        }
    }
}
