import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The content of the controller's main window: a sidebar that names this Mac with three actions,
// and a scrolling detail column of the dashboard's sections, with the sleep overlay over both.
// Everything it shows comes from the app model's adapter through the rule objects; the window
// that hosts it gives it `app` and, where the wireless update notice exists, that notice.
Item {
    id: view

    // The app model's adapter.
    property var app: null
    // Slot for the wireless service update notice at the top of the detail column: a component
    // given the connection setup's adapter as `setup` (or `connections`). Empty until one is placed.
    property Component wirelessUpdateNotice: null
    property var connections: null

    readonly property alias rules: rules
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color background: OrvoSoftPalette.background(scheme)
    readonly property color teal: rules.accent
    readonly property var shell: OrvoShellColor.fromRawValue(rules.shellColor)
    readonly property color secondary: OrvoSystemColors.secondary(scheme)
    readonly property color orange: OrvoSystemColors.orange(scheme)
    readonly property real sidebarWidth: sidebar.width
    readonly property real detailContentWidth: detailColumn.width + 56

    function has(section) { return rules.sections.indexOf(section) >= 0 }

    implicitWidth: 1100
    implicitHeight: 820

    Dashboard { id: rules; app: view.app }

    SplitView {
        id: split
        anchors.fill: parent
        orientation: Qt.Horizontal
        palette.highlight: view.teal
        // The divider's faint ink lies over the page, not over whatever window holds the view.
        background: Rectangle { color: view.background }
        handle: Rectangle {
            implicitWidth: 1
            color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(view.scheme), 0.12)
        }

        // Sidebar.
        Rectangle {
            id: sidebar
            objectName: "sidebar"
            SplitView.minimumWidth: 220
            SplitView.preferredWidth: 250
            SplitView.maximumWidth: 300
            color: view.background

            ColumnLayout {
                x: 18
                y: 18
                width: parent.width - 36
                spacing: 20

                PlainText { text: "这台 Mac"; textStyle: OrvoTextStyles.Caption; secondary: true }
                Item {
                    objectName: "macCard"
                    Layout.fillWidth: true
                    implicitHeight: macCard.implicitHeight + 36
                    OrvoContinuousShape {
                        anchors.fill: parent
                        radius: 20
                        fillColor: OrvoSystemColors.withOpacity(view.teal, 0.1)
                    }
                    ColumnLayout {
                        id: macCard
                        x: 18
                        y: 18
                        width: parent.width - 36
                        spacing: 8
                        PlainText {
                            objectName: "macCardTitle"
                            Layout.fillWidth: true
                            text: rules.macCardTitle
                            textStyle: OrvoTextStyles.Headline
                        }
                        PlainText {
                            objectName: "macCardDetail"
                            visible: text.length > 0
                            Layout.fillWidth: true
                            text: rules.macCardDetail
                            textStyle: OrvoTextStyles.Subheadline
                            secondary: true
                        }
                    }
                }
                Item {
                    objectName: "currentPage"
                    Layout.fillWidth: true
                    implicitHeight: Math.max(48, pageLabel.implicitHeight + 16)
                    Accessible.role: Accessible.PageTab
                    Accessible.name: "控制台"
                    Accessible.description: "当前页面"
                    Accessible.selected: true
                    OrvoContinuousShape {
                        anchors.fill: parent
                        radius: 18
                        fillColor: OrvoSystemColors.withOpacity(view.teal, 0.14)
                    }
                    Row {
                        id: pageLabel
                        anchors.centerIn: parent
                        spacing: 8
                        OrvoSymbol {
                            name: "square.grid.2x2.fill"
                            pointSize: OrvoTextStyles.size(OrvoTextStyles.Body, OrvoEnvironment.textSize)
                            width: pointSize
                            height: pointSize
                            color: view.teal
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        PlainText { text: "控制台"; weight: Font.DemiBold; wrapMode: Text.NoWrap }
                    }
                }
                OrvoSoftButton {
                    id: settingsButton
                    objectName: "sidebarSettings"
                    Layout.fillWidth: true
                    accent: view.shell
                    text: "设备与连接"
                    enabled: rules.navigationEnabled
                    onClicked: rules.openSettings()
                    contentItem: Item {
                        implicitWidth: settingsLabel.implicitWidth
                        implicitHeight: settingsLabel.implicitHeight
                        Row {
                            id: settingsLabel
                            anchors.centerIn: parent
                            spacing: 8
                            OrvoSymbol {
                                name: "slider.horizontal.3"
                                pointSize: settingsButton.font.pixelSize
                                width: pointSize
                                height: pointSize
                                color: settingsButton.ink
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            PlainText { text: settingsButton.text; font: settingsButton.font; color: settingsButton.ink; wrapMode: Text.NoWrap }
                        }
                    }
                }
                SetupButton {
                    objectName: "sidebarGuide"
                    text: "新手引导"
                    symbol: "sparkles"
                    enabled: rules.navigationEnabled
                    onClicked: rules.openGuide()
                }
                OrvoSoftButton {
                    id: exportButton
                    objectName: "sidebarExport"
                    Layout.fillWidth: true
                    accent: view.shell
                    text: "导出诊断"
                    onClicked: rules.exportDiagnostics()
                    contentItem: Item {
                        implicitWidth: exportLabel.implicitWidth
                        implicitHeight: exportLabel.implicitHeight
                        Row {
                            id: exportLabel
                            anchors.centerIn: parent
                            spacing: 8
                            OrvoSymbol {
                                name: "doc.text.magnifyingglass"
                                pointSize: exportButton.font.pixelSize
                                width: pointSize
                                height: pointSize
                                color: exportButton.ink
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            PlainText { text: exportButton.text; font: exportButton.font; color: exportButton.ink; wrapMode: Text.NoWrap }
                        }
                    }
                }
            }
        }

        // Detail column.
        Rectangle {
            id: detail
            objectName: "detail"
            SplitView.fillWidth: true
            color: view.background

            // The column's title and toolbar items.
            Item {
                id: toolbar
                objectName: "toolbar"
                width: parent.width
                height: 52
                PlainText {
                    x: 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Orvo 助手"
                    textStyle: OrvoTextStyles.Headline
                    wrapMode: Text.NoWrap
                }
                Row {
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    PlainText {
                        objectName: "demoBadge"
                        visible: rules.demo
                        anchors.verticalCenter: parent.verticalCenter
                        text: "演示模式"
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                        wrapMode: Text.NoWrap
                    }
                    SetupButton {
                        objectName: "toolbarSettings"
                        text: "设备与连接"
                        symbol: "slider.horizontal.3"
                        small: true
                        // The button's own tip, which goes when the sheet it opens comes over it.
                        helpTip: "设备与连接"
                        enabled: rules.busyControlsEnabled
                        onClicked: rules.openSettings()
                    }
                }
            }

            Flickable {
                id: flick
                objectName: "detailScroll"
                anchors.top: toolbar.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                contentWidth: width
                contentHeight: detailColumn.implicitHeight + 56
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { objectName: "detailScrollBar"; policy: ScrollBar.AlwaysOn }

                ColumnLayout {
                    id: detailColumn
                    objectName: "detailColumn"
                    width: Math.min(1000, flick.width) - 56
                    x: (flick.width - Math.min(1000, flick.width)) / 2 + 28
                    y: 28
                    spacing: 23

                    // 1. The wireless service update notice.
                    Loader {
                        objectName: "wirelessUpdateNoticeSlot"
                        Layout.fillWidth: true
                        active: view.wirelessUpdateNotice !== null
                        visible: active && item !== null && item.implicitHeight > 0
                        sourceComponent: view.wirelessUpdateNotice
                        onLoaded: {
                            if (item.hasOwnProperty("setup")) item.setup = Qt.binding(() => view.connections)
                            if (item.hasOwnProperty("connections")) item.connections = Qt.binding(() => view.connections)
                        }
                    }

                    // 2. Connection overview.
                    ColumnLayout {
                        objectName: "overview"
                        Layout.fillWidth: true
                        Layout.topMargin: 2
                        spacing: 16
                        OrvoConnectionHeading {
                            objectName: "heading"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.fillWidth: true
                            connected: rules.headingConnected
                        }
                        OrvoSoftConnection {
                            objectName: "stage"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: Math.min(580, detailColumn.width)
                            mood: rules.stageMood
                            leftName: rules.stageLeftName
                            rightName: "这台 Mac"
                            accent: view.shell
                            rightDevice: OrvoStageRightDevice.Mac
                        }
                        OrvoSoftSurface {
                            objectName: "statusRow"
                            Layout.fillWidth: true
                            Item {
                                implicitHeight: statusContent.implicitHeight + 32
                                RowLayout {
                                    id: statusContent
                                    x: 16
                                    y: 16
                                    width: parent.width - 32
                                    spacing: 10
                                    BusyDots {
                                        objectName: "statusProgress"
                                        visible: rules.indicator === "progress"
                                        running: visible
                                    }
                                    OrvoSymbol {
                                        objectName: "statusIcon"
                                        visible: rules.indicator !== "progress"
                                        name: rules.indicatorSymbol
                                        pointSize: 20
                                        Layout.preferredWidth: 20
                                        Layout.preferredHeight: 20
                                        color: rules.indicator === "failure" ? view.orange : view.teal
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 5
                                        PlainText {
                                            objectName: "statusTitle"
                                            Layout.fillWidth: true
                                            text: rules.statusTitle
                                            textStyle: OrvoTextStyles.Callout
                                            weight: Font.Medium
                                        }
                                        PlainText {
                                            objectName: "statusFailure"
                                            visible: text.length > 0
                                            Layout.fillWidth: true
                                            text: rules.failureLine
                                            textStyle: OrvoTextStyles.Callout
                                            color: view.orange
                                        }
                                        RowLayout {
                                            objectName: "statusGuidance"
                                            visible: rules.guidanceLine.length > 0
                                            Layout.fillWidth: true
                                            spacing: 6
                                            OrvoSymbol {
                                                name: "lock.open"
                                                pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                                                Layout.preferredWidth: pointSize
                                                Layout.preferredHeight: pointSize
                                                Layout.alignment: Qt.AlignTop
                                                color: view.teal
                                            }
                                            PlainText {
                                                Layout.fillWidth: true
                                                text: rules.guidanceLine
                                                textStyle: OrvoTextStyles.Callout
                                                color: view.teal
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }

                    // 3. Mode cards.
                    RowLayout {
                        objectName: "modeCards"
                        Layout.fillWidth: true
                        spacing: 12
                        Repeater {
                            model: rules.modeCards
                            delegate: DashboardModeCard {
                                required property var modelData
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                entry: modelData
                                teal: view.teal
                                onClicked: rules.run(modelData.mode)
                            }
                        }
                    }

                    // 4. Reconnect choices and the relay's readiness.
                    ColumnLayout {
                        objectName: "reconnect"
                        visible: view.has("reconnect")
                        Layout.fillWidth: true
                        spacing: 8
                        RowLayout {
                            spacing: 6
                            OrvoSymbol {
                                name: "lifepreserver"
                                pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                                Layout.preferredWidth: pointSize
                                Layout.preferredHeight: pointSize
                                color: OrvoSystemColors.primary(view.scheme)
                            }
                            PlainText { text: "连接恢复"; textStyle: OrvoTextStyles.Callout; weight: Font.DemiBold; wrapMode: Text.NoWrap }
                        }
                        SetupGroupBox {
                            Layout.fillWidth: true
                            padding: 10
                            RowLayout {
                                spacing: 14
                                Repeater {
                                    model: rules.recoveryButtons
                                    delegate: DashboardRecoveryButton {
                                        required property var modelData
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 1
                                        entry: modelData
                                        accent: view.shell
                                        onClicked: rules.performShortcut(modelData.shortcut)
                                    }
                                }
                            }
                        }
                    }
                    RowLayout {
                        objectName: "readinessNote"
                        visible: view.has("readinessNote")
                        Layout.fillWidth: true
                        spacing: 6
                        OrvoSymbol {
                            name: "exclamationmark.circle"
                            pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                            Layout.preferredWidth: pointSize
                            Layout.preferredHeight: pointSize
                            Layout.alignment: Qt.AlignTop
                            color: view.secondary
                        }
                        PlainText {
                            objectName: "readinessNoteText"
                            Layout.fillWidth: true
                            text: rules.readinessNote
                            textStyle: OrvoTextStyles.Callout
                            secondary: true
                        }
                    }

                    // 5. The configuration-read banner, else the user notice.
                    OrvoSoftSurface {
                        objectName: "readIssue"
                        visible: view.has("readIssue")
                        Layout.fillWidth: true
                        Item {
                            implicitHeight: issueColumn.implicitHeight + 28
                            ColumnLayout {
                                id: issueColumn
                                x: 14
                                y: 14
                                width: parent.width - 28
                                spacing: 10
                                RowLayout {
                                    spacing: 6
                                    OrvoSymbol {
                                        name: "exclamationmark.triangle"
                                        pointSize: OrvoTextStyles.size(OrvoTextStyles.Body, OrvoEnvironment.textSize)
                                        Layout.preferredWidth: pointSize
                                        Layout.preferredHeight: pointSize
                                        Layout.alignment: Qt.AlignTop
                                        color: view.orange
                                    }
                                    PlainText {
                                        objectName: "readIssueText"
                                        Layout.fillWidth: true
                                        text: rules.notice && rules.notice.banner ? rules.notice.text : ""
                                    }
                                }
                                SetupButton {
                                    objectName: "retryRead"
                                    text: "重新读取配置"
                                    onClicked: rules.retryConfigurationRead()
                                }
                            }
                        }
                    }
                    RowLayout {
                        objectName: "userNotice"
                        visible: view.has("userNotice")
                        readonly property bool attention: rules.notice ? rules.notice.attention === true : false
                        readonly property color tint: attention ? view.orange : view.secondary
                        Layout.fillWidth: true
                        spacing: 7
                        Accessible.role: Accessible.StaticText
                        Accessible.name: rules.notice ? rules.notice.accessibleLabel : ""
                        OrvoSymbol {
                            objectName: "noticeIcon"
                            name: rules.notice ? rules.notice.symbol : ""
                            pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                            Layout.preferredWidth: pointSize
                            Layout.preferredHeight: pointSize
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 2
                            color: parent.tint
                            Accessible.ignored: true
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainText {
                                visible: parent.parent.attention
                                text: "需要注意"
                                textStyle: OrvoTextStyles.Caption
                                weight: Font.DemiBold
                                color: parent.parent.tint
                                Accessible.ignored: true
                            }
                            PlainText {
                                objectName: "noticeText"
                                Layout.fillWidth: true
                                text: rules.notice && !rules.notice.banner ? rules.notice.text : ""
                                textStyle: OrvoTextStyles.Callout
                                color: parent.parent.tint
                                Accessible.ignored: true
                            }
                        }
                    }

                    // 6. Connection details and diagnosis.
                    DisclosureGroup {
                        objectName: "details"
                        Layout.fillWidth: true
                        title: "连接详情与诊断"
                        spacing: 12
                        ConnectionConditionsView { app: view.app; teal: view.teal }
                    }

                    // 7, 8. Recovery panel and failure card.
                    WakeRecoveryPanelView { objectName: "wakeRecovery"; Layout.fillWidth: true; app: view.app }
                    FailureCardView { objectName: "failure"; Layout.fillWidth: true; app: view.app }

                    // 9. Demo faults.
                    Item {
                        objectName: "demoFaults"
                        visible: view.has("demoFaults")
                        Layout.fillWidth: true
                        implicitHeight: demoRow.implicitHeight + 26
                        OrvoContinuousShape {
                            anchors.fill: parent
                            radius: 12
                            fillColor: OrvoSystemColors.withOpacity(view.orange, 0.06)
                        }
                        RowLayout {
                            id: demoRow
                            x: 13
                            y: 13
                            width: parent.width - 26
                            OrvoSymbol {
                                name: "testtube.2"
                                pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                                Layout.preferredWidth: pointSize
                                Layout.preferredHeight: pointSize
                                color: OrvoSystemColors.primary(view.scheme)
                            }
                            PlainText { text: "试试失败恢复"; textStyle: OrvoTextStyles.Callout; weight: Font.Medium; wrapMode: Text.NoWrap }
                            Item { Layout.fillWidth: true }
                            SetupPopUpButton {
                                objectName: "faultPicker"
                                Layout.preferredWidth: 190
                                Accessible.name: "故障场景"
                                model: rules.faults
                                currentIndex: rules.faults.indexOf(rules.fault)
                                enabled: rules.busyControlsEnabled
                                onActivated: (index) => rules.fault = rules.faults[index]
                            }
                        }
                    }

                    // 10. Event log.
                    DisclosureGroup {
                        objectName: "eventLog"
                        Layout.fillWidth: true
                        title: "操作记录"
                        ColumnLayout {
                            spacing: 10
                            Repeater {
                                model: rules.events
                                delegate: RowLayout {
                                    id: eventRow
                                    required property var modelData
                                    objectName: "event"
                                    Layout.fillWidth: true
                                    spacing: 12
                                    PlainText {
                                        objectName: "eventTime"
                                        Layout.preferredWidth: 78
                                        Layout.minimumWidth: 78
                                        Layout.maximumWidth: 78
                                        Layout.alignment: Qt.AlignTop
                                        text: eventRow.modelData.time
                                        textStyle: OrvoTextStyles.Caption
                                        secondary: true
                                        wrapMode: Text.NoWrap
                                    }
                                    PlainText {
                                        objectName: "eventMessage"
                                        Layout.fillWidth: true
                                        Layout.alignment: Qt.AlignTop
                                        text: eventRow.modelData.message
                                        textStyle: OrvoTextStyles.Caption
                                    }
                                }
                            }
                            PlainText {
                                objectName: "eventLogEmpty"
                                visible: rules.events.length === 0
                                text: "尚未执行操作。"
                                textStyle: OrvoTextStyles.Caption
                                secondary: true
                            }
                        }
                    }
                }
            }
        }
    }

    SleepOverlayView {
        objectName: "sleepOverlay"
        anchors.fill: parent
        app: view.app
        teal: view.teal
    }
}
