import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zendrift.Design
import Zendrift.Views

// The setup wizard, the sheet over the main window: title row with the close button, step bar,
// the step's content with the draft notice and the setup message, the busy and update lines, and
// the navigation row. The rules are in SetupViewRules; the model decides when the sheet shows.
Rectangle {
    id: sheet

    // The app model's, the connection setup's and the updater's adapters.
    property var model: null
    property var connections: null
    property var updater: null
    readonly property alias rules: rules
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)
    readonly property color orange: OrvoSystemColors.orange(scheme)
    readonly property color accent: OrvoSoftPalette.blue
    readonly property var steps: ["选择 iPad", "准备连接与配对", "开始使用"]
    readonly property int step: model ? model.setupStep : 0

    implicitWidth: 660
    implicitHeight: 580
    color: OrvoSoftPalette.background(scheme)

    SetupViewRules {
        id: rules
        model: sheet.model
        connections: sheet.connections
        updater: sheet.updater
    }

    component IconLabel: RowLayout {
        property string symbol
        property string text
        property color tint: sheet.secondary
        property int textStyle: OrvoTextStyles.Body
        spacing: 6
        OrvoSymbol {
            name: parent.symbol
            pointSize: OrvoTextStyles.size(parent.textStyle, OrvoEnvironment.textSize)
            Layout.preferredWidth: pointSize
            Layout.preferredHeight: pointSize
            Layout.alignment: Qt.AlignTop
            color: parent.tint
        }
        PlainText {
            Layout.fillWidth: true
            text: parent.text
            textStyle: parent.textStyle
            color: parent.tint
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        // 1. Title row.
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            PlainText {
                text: "设置 Orvo 助手"
                textStyle: OrvoTextStyles.Title
                weight: Font.Bold
                wrapMode: Text.NoWrap
                Accessible.role: Accessible.Heading
            }
            Item { Layout.fillWidth: true }
            PlainText {
                objectName: "stepCounter"
                visible: rules.stepCounter.length > 0
                text: rules.stepCounter
                textStyle: OrvoTextStyles.Headline
                color: sheet.accent
                wrapMode: Text.NoWrap
            }
            SetupButton {
                id: closeButton
                objectName: "orvo-setup-close"
                text: "关闭"
                enabled: !rules.isBusy
                onClicked: rules.close()
                helpTip: "保存草稿并关闭；不自动安装、连接或修改系统授权"
            }
        }
        Shortcut {
            sequences: [StandardKey.Cancel]
            enabled: closeButton.enabled && !rules.confirmDiscard
            onActivated: rules.close()
        }

        // 2. Step bar.
        RowLayout {
            objectName: "stepBar"
            Layout.fillWidth: true
            spacing: 7
            Repeater {
                model: sheet.steps
                delegate: ColumnLayout {
                    required property int index
                    required property string modelData
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.alignment: Qt.AlignTop
                    spacing: 7
                    Rectangle {
                        objectName: "stepBar" + index
                        Layout.fillWidth: true
                        Layout.preferredHeight: 4
                        radius: 2
                        color: index <= sheet.step ? sheet.accent : OrvoSystemColors.withOpacity("gray", 0.15)
                    }
                    PlainText {
                        Layout.fillWidth: true
                        text: modelData
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        textStyle: OrvoTextStyles.Caption
                        color: index === sheet.step ? sheet.accent : sheet.secondary
                    }
                }
            }
        }

        // 3. The scroll area.
        Flickable {
            id: scroller
            objectName: "scrollArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: scrolled.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            T.ScrollBar.vertical: T.ScrollBar {
                policy: T.ScrollBar.AlwaysOn
                visible: scroller.contentHeight > scroller.height
                width: 6
                contentItem: Rectangle { radius: 3; color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(sheet.scheme), 0.3) }
            }

            ColumnLayout {
                id: scrolled
                width: scroller.width - 12
                spacing: 18

                // The step content the rules choose.
                Loader {
                    objectName: "stepContent"
                    Layout.fillWidth: true
                    sourceComponent: ({readIssue: readIssueContent, demoConnection: demoConnectionContent,
                                       connection: connectionContent, chooseDevice: chooseDeviceContent,
                                       startUsing: startUsingContent})[rules.content] || null
                }
                IconLabel {
                    objectName: "draftNotice"
                    visible: sheet.model !== null && sheet.model.setupDraftNotice.length > 0
                    Layout.fillWidth: true
                    symbol: "exclamationmark.triangle"
                    text: sheet.model ? sheet.model.setupDraftNotice : ""
                    tint: sheet.orange
                }
                IconLabel {
                    objectName: "setupMessage"
                    visible: sheet.model !== null && sheet.model.setupMessage.length > 0
                    Layout.fillWidth: true
                    symbol: "info.circle"
                    text: sheet.model ? sheet.model.setupMessage : ""
                }
            }
        }

        // 4. Busy.
        RowLayout {
            objectName: "busyLine"
            visible: rules.isBusy
            spacing: 8
            BusyDots { running: rules.isBusy }
            PlainText { text: "正在完成当前操作，请稍候…"; textStyle: OrvoTextStyles.Callout; secondary: true }
        }
        // 5. A downloaded update waits for the sheet.
        IconLabel {
            objectName: "updateLine"
            visible: rules.deferringInstall
            Layout.fillWidth: true
            symbol: "arrow.down.circle"
            text: "更新已下载。完成或关闭设置后，将自动安装并重启。"
            textStyle: OrvoTextStyles.Callout
        }
        IconLabel {
            objectName: "updateFailure"
            visible: rules.updateFailureLine.length > 0
            Layout.fillWidth: true
            symbol: "exclamationmark.triangle"
            text: rules.updateFailureLine
            textStyle: OrvoTextStyles.Callout
            tint: sheet.orange
        }
        // 6.
        Rectangle { Layout.fillWidth: true; height: 1; color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(sheet.scheme), 0.12) }

        // 7. Navigation.
        RowLayout {
            objectName: "navigation"
            Layout.fillWidth: true
            enabled: !rules.isBusy
            spacing: 8
            SetupButton {
                objectName: "later"
                text: "稍后设置"
                onClicked: rules.close()
            }
            SetupButton {
                objectName: "discard"
                text: "放弃草稿"
                enabled: rules.discardEnabled
                onClicked: rules.askDiscard()
            }
            Item { Layout.fillWidth: true }
            SetupButton {
                objectName: "back"
                visible: rules.showBack
                text: "上一步"
                onClicked: rules.back()
            }
            SetupButton {
                objectName: "next"
                visible: rules.showNext
                prominent: true
                text: "下一步"
                enabled: rules.nextEnabled
                onClicked: rules.next()
            }
            SetupButton {
                objectName: "saveOnly"
                visible: rules.showSaveOnly
                text: "保存设置"
                enabled: rules.saveOnlyEnabled
                onClicked: rules.saveOnly()
            }
            SetupButton {
                objectName: "start"
                visible: rules.showStart
                prominent: true
                text: rules.startTitle
                enabled: rules.startEnabled
                onClicked: rules.start()
            }
        }
    }

    // The discard confirmation, on the alert of the design module.
    AlertDialog {
        objectName: "discardConfirmation"
        presenter: QtObject {
            readonly property bool alertShown: rules.confirmDiscard
            readonly property string message: "放弃尚未保存的设置草稿？"
            readonly property string informative: "已保存配置、已有配对和你在系统中完成的授权都会保留。"
            readonly property var buttons: ["放弃草稿", "继续设置"]
            readonly property var checkBox: null
            readonly property var textField: null
            readonly property string alertStyle: "warning"
            readonly property int cancelButton: 1
            readonly property int destructiveButton: 0
            signal alertChanged()
            function answerAlert(button, checked, text) {
                if (button === 0) rules.discard()
                else rules.keepEditing()
            }
        }
    }

    Component {
        id: readIssueContent
        ColumnLayout {
            objectName: "readIssueBlock"
            spacing: 12
            IconLabel {
                Layout.fillWidth: true
                symbol: "exclamationmark.triangle"
                text: "先恢复已保存的配置"
                textStyle: OrvoTextStyles.Headline
                tint: OrvoSystemColors.primary(sheet.scheme)
            }
            PlainText {
                objectName: "readIssue"
                Layout.fillWidth: true
                text: sheet.model ? sheet.model.configurationReadIssue : ""
            }
            RowLayout {
                spacing: 8
                SetupButton {
                    objectName: "retryRead"
                    text: "重新读取配置"
                    prominent: true
                    enabled: !rules.isBusy
                    onClicked: rules.retryConfigurationRead()
                }
                SetupButton {
                    objectName: "exportDiagnostics"
                    text: "导出诊断"
                    onClicked: rules.exportDiagnostics()
                }
            }
            PlainText {
                Layout.fillWidth: true
                text: "可以关闭此窗口。已有配对与文件保留，助手不会自动安装服务或开始连接。"
                textStyle: OrvoTextStyles.Callout
                secondary: true
            }
        }
    }
    Component {
        id: demoConnectionContent
        PlainText {
            objectName: "demoConnectionText"
            text: "演示不会安装服务、配对或连接真实设备。"
        }
    }
    Component {
        id: connectionContent
        ConnectionSetupView { setup: sheet.connections }
    }
    Component {
        id: chooseDeviceContent
        ColumnLayout {
            spacing: 18
            PlainText {
                Layout.fillWidth: true
                text: "选择要显示这台 Mac 的 iPad。预选只表示目标，不会自动连接。"
                textStyle: OrvoTextStyles.Callout
                secondary: true
            }
            ChooseDeviceStep {
                Layout.fillWidth: true
                model: sheet.model
            }
            RuntimeHelpGroup {
                Layout.fillWidth: true
                rules: sheet.rules
                model: sheet.model
            }
        }
    }
    Component {
        id: startUsingContent
        StartUsingStep { wizard: sheet.rules; model: sheet.model }
    }
}
