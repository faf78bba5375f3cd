import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zendrift.Design
import Zendrift.Views

// The settings sheet: header with the wizard's restart, the sections (device, connection and
// pairing, display, automatic connection, appearance and permissions), the footnotes and the
// bottom bar. It edits the model's working copy; only "完成" commits it, "取消" throws it away.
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

    implicitWidth: 700
    implicitHeight: 640
    color: OrvoSoftPalette.background(scheme)

    DeviceSettingsViewRules {
        id: rules
        model: sheet.model
        connections: sheet.connections
        updater: sheet.updater
    }

    Shortcut {
        sequences: [StandardKey.Cancel]
        enabled: !rules.isBusy
        onActivated: rules.cancel()
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: !rules.isBusy
        onActivated: rules.finish()
    }

    component Footnote: RowLayout {
        property string symbol
        property string text
        property color tint: sheet.secondary
        spacing: 6
        OrvoSymbol {
            name: parent.symbol
            pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
            Layout.preferredWidth: pointSize
            Layout.preferredHeight: pointSize
            Layout.alignment: Qt.AlignTop
            color: parent.tint
        }
        PlainText {
            Layout.fillWidth: true
            text: parent.text
            textStyle: OrvoTextStyles.Callout
            color: parent.tint
        }
    }
    component Section: ColumnLayout {
        property string heading
        default property alias contentData: body.data
        Layout.fillWidth: true
        spacing: 10
        PlainText {
            text: parent.heading
            textStyle: OrvoTextStyles.Headline
            Accessible.role: Accessible.Heading
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 12
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 14

        // 1. Header.
        RowLayout {
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 4
                PlainText {
                    text: "设备与连接"
                    textStyle: OrvoTextStyles.Title
                    weight: Font.Bold
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.Heading
                }
                PlainText {
                    text: "修改这台 Mac 与 iPad 的连接方式。"
                    textStyle: OrvoTextStyles.Callout
                    secondary: true
                    wrapMode: Text.NoWrap
                }
            }
            Item { Layout.fillWidth: true }
            SetupButton {
                objectName: "rerunWizard"
                Layout.alignment: Qt.AlignTop
                text: "重新运行设置向导"
                helpTip: "从第一步重新运行首次设置向导"
                enabled: !rules.isBusy
                onClicked: rules.restartWizard()
            }
        }

        // 2. The sections.
        Flickable {
            id: scroller
            objectName: "scrollArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: sections.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            Behavior on contentY { enabled: !OrvoEnvironment.reduceMotion; NumberAnimation { duration: 250; easing.type: Easing.InOutQuad } }
            T.ScrollBar.vertical: T.ScrollBar {
                policy: T.ScrollBar.AlwaysOn
                visible: scroller.contentHeight > scroller.height
                width: 6
                contentItem: Rectangle { radius: 3; color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(sheet.scheme), 0.3) }
            }

            ColumnLayout {
                id: sections
                // Its natural width until the scroll area has one: laid out squeezed first, a box
                // of wrapping text kept the height it had there when it widened.
                width: scroller.width > 0 ? scroller.width - 12 : implicitWidth
                spacing: 20

                Section {
                    objectName: "deviceSection"
                    heading: "设备"
                    SetupGroupBox {
                        Layout.fillWidth: true
                        RowLayout {
                            spacing: 12
                            OrvoSymbol {
                                name: "ipad.landscape"
                                pointSize: OrvoTextStyles.size(OrvoTextStyles.Title2, OrvoEnvironment.textSize)
                                Layout.preferredWidth: pointSize
                                Layout.preferredHeight: pointSize
                                color: OrvoSoftPalette.blue
                            }
                            ColumnLayout {
                                spacing: 3
                                PlainText { objectName: "deviceLine"; text: rules.deviceLine; textStyle: OrvoTextStyles.Headline }
                                PlainText { text: "这台 Mac 控制的 iPad"; textStyle: OrvoTextStyles.Caption; secondary: true }
                            }
                            Item { Layout.fillWidth: true }
                            SetupButton {
                                objectName: "changeIPad"
                                text: "更换 iPad…"
                                enabled: !rules.isBusy
                                onClicked: rules.restartWizard()
                            }
                        }
                    }
                }
                Section {
                    objectName: "connectionSection"
                    heading: "连接与配对"
                    SetupGroupBox {
                        visible: rules.demo
                        Layout.fillWidth: true
                        PlainText {
                            text: "演示不会安装服务、配对或连接真实设备。"
                            textStyle: OrvoTextStyles.Callout
                            secondary: true
                        }
                    }
                    Loader {
                        active: !rules.demo
                        visible: active
                        Layout.fillWidth: true
                        sourceComponent: Component { ConnectionSetupView { setup: sheet.connections } }
                    }
                }
                Section {
                    id: displaySection
                    objectName: "displaySection"
                    visible: !rules.demo
                    heading: "显示"
                    SpareDisplaySettingsGroup {
                        Layout.fillWidth: true
                        model: sheet.model
                        engine: sheet.model ? sheet.model.engine : null
                        showsHeading: false
                    }
                    SpareDisplayRatioSettingsGroup {
                        objectName: "ratioGroup"
                        Layout.fillWidth: true
                        model: sheet.model
                        highlighted: rules.highlightRatio
                    }
                }
                Section {
                    objectName: "automaticSection"
                    heading: "自动连接"
                    AutomaticConnectionSettings {
                        Layout.fillWidth: true
                        model: sheet.model
                        showsHeading: false
                    }
                }
                Section {
                    objectName: "appearanceAndAccessibilitySection"
                    heading: "外观与权限"
                    AppearanceColorGroup { Layout.fillWidth: true }
                    AccessibilityPermissionGroup { Layout.fillWidth: true; model: sheet.model }
                }
            }
        }

        // 3. Footnotes.
        RowLayout {
            objectName: "busyLine"
            visible: rules.isBusy
            spacing: 8
            BusyDots { running: rules.isBusy }
            PlainText { text: "正在完成当前操作，请稍候…"; textStyle: OrvoTextStyles.Callout; secondary: true }
        }
        Footnote {
            objectName: "saveFailure"
            visible: rules.saveFailure.length > 0
            Layout.fillWidth: true
            symbol: "exclamationmark.triangle"
            text: rules.saveFailure
            tint: sheet.orange
        }
        Footnote {
            objectName: "setupMessage"
            visible: sheet.model !== null && sheet.model.setupMessage.length > 0
            Layout.fillWidth: true
            symbol: "info.circle"
            text: sheet.model ? sheet.model.setupMessage : ""
        }
        Footnote {
            objectName: "updateLine"
            visible: rules.deferringInstall
            Layout.fillWidth: true
            symbol: "arrow.down.circle"
            text: "更新已下载。完成或关闭设置后，将自动安装并重启。"
        }
        Footnote {
            objectName: "updateFailure"
            visible: rules.updateFailureLine.length > 0
            Layout.fillWidth: true
            symbol: "exclamationmark.triangle"
            text: rules.updateFailureLine
            tint: sheet.orange
        }

        // 4.
        Rectangle { Layout.fillWidth: true; height: 1; color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(sheet.scheme), 0.12) }

        // 5. Bottom bar.
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            PlainText { objectName: "closingLine"; text: "备用屏幕等更改在点“完成”后生效。"; textStyle: OrvoTextStyles.Caption; secondary: true; wrapMode: Text.NoWrap }
            Item { Layout.fillWidth: true }
            SetupButton {
                objectName: "cancel"
                text: "取消"
                helpTip: "放弃本页未保存的修改并关闭，不写设置草稿"
                enabled: !rules.isBusy
                onClicked: rules.cancel()
            }
            SetupButton {
                objectName: "done"
                text: "完成"
                prominent: true
                enabled: !rules.isBusy
                onClicked: rules.finish()
            }
        }
    }

    // Opened to review the ratio: the display section comes to the top, one turn later.
    function scrollToTarget() {
        if (rules.scrollTarget !== "显示" || !displaySection.visible) return
        const top = displaySection.mapToItem(sections, 0, 0).y
        scroller.contentY = Math.max(0, Math.min(top, scroller.contentHeight - scroller.height))
    }
    Component.onCompleted: Qt.callLater(scrollToTarget)
}
