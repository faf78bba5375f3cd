import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// "运行方式与连接帮助" on the wizard's first step: the runtime choice (only the model changes the
// configuration) and, for real devices, the read-out of this Mac's Universal Control conditions.
// Its expansion and the readings it triggers are the wizard's rules.
DisclosureGroup {
    id: group

    // The wizard's rules and the app model's adapter.
    property var rules: null
    property var model: null
    readonly property bool demo: rules !== null && rules.demo
    readonly property int scheme: OrvoEnvironment.colorScheme

    objectName: "runtimeHelp"
    title: "运行方式与连接帮助"
    spacing: 10
    expanded: rules !== null && rules.showHelp
    onExpandedChanged: if (rules && expanded !== rules.showHelp) rules.showHelp = expanded

    ColumnLayout {
        spacing: 20
        PlainText { text: "选择运行方式"; textStyle: OrvoTextStyles.Headline }
        SegmentedControl {
            id: runtime
            objectName: "runtimeChoice"
            Accessible.name: "运行方式"
            model: ["真实设备", "演示模式"]
            currentIndex: group.demo ? 1 : 0
            onActivated: index => {
                group.rules.changeRuntime(index === 1)
                // The control shows the configuration, also after a refused switch.
                currentIndex = Qt.binding(() => group.demo ? 1 : 0)
            }
        }
        PlainText {
            objectName: "runtimeText"
            Layout.fillWidth: true
            text: group.demo ? "仅体验界面，不连接设备。" : "将这台 Mac 连接到 iPad。"
            textStyle: OrvoTextStyles.Callout
            secondary: true
        }
        DisclosureGroup {
            id: conditions
            objectName: "conditions"
            visible: !group.demo
            Layout.fillWidth: true
            title: "连接条件"
            spacing: 8
            expanded: group.rules !== null && group.rules.showRuntimeConditions
            onExpandedChanged: if (group.rules && expanded !== group.rules.showRuntimeConditions)
                                   group.rules.showRuntimeConditions = expanded
            ColumnLayout {
                spacing: 10
                BasicsView {
                    objectName: "basics"
                    visible: group.model !== null && group.model.setupBasics !== null
                    Layout.fillWidth: true
                    basics: group.model && group.model.setupBasics !== null ? group.model.setupBasics : ({})
                }
                PlainText {
                    objectName: "basicsUnread"
                    visible: group.model === null || group.model.setupBasics === null
                    Layout.fillWidth: true
                    text: "连接条件尚未读取，状态未知；无法读取不等于已开启。点“重新检查”读取本机设置。"
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                }
                SetupButton {
                    objectName: "recheckBasics"
                    text: "重新检查"
                    small: true
                    onClicked: group.rules.readBasics()
                }
            }
        }
    }
}
