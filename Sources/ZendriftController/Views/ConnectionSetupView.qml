import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The connection setup page: screen sharing, the account and pairing, the paired iPads, the
// video service, USB, the disk-encryption hint, the model's busy state and notice, and help.
// Everything it draws comes from `setup`; the rules beyond drawing are in its controller.
Item {
    id: view

    // The connection setup's adapter.
    property var setup: null
    property bool showAccountEditor: false
    readonly property alias preparingPairing: rules.preparingPairing
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)
    readonly property color orange: OrvoSystemColors.orange(scheme)
    readonly property color accent: OrvoSoftPalette.blue
    readonly property bool busy: setup !== null && setup.busy
    readonly property string readiness: setup ? setup.sharingReadiness : "unknown"
    readonly property bool pairingFailureShown: setup !== null && rules.pairingFailure.length > 0
                                                && setup.notice === rules.pairingFailure

    readonly property var readinessIcons: ({unknown: "questionmark.circle", checking: "clock",
                                            responsive: "checkmark.circle.fill", unresponsive: "exclamationmark.circle"})

    implicitWidth: 520
    implicitHeight: column.implicitHeight

    ConnectionSetupViewController {
        id: rules
        setup: view.setup
    }
    // Keeps the setup's window reference on the window that shows this view.
    ConnectionSetupWindowProbe {
        objectName: "windowProbe"
        setup: view.setup
        width: 0
        height: 0
    }

    component OnOffRow: RowLayout {
        property bool on: false
        property string title
        spacing: 6
        OrvoSymbol {
            objectName: "onOffIcon"
            name: parent.on ? "checkmark.circle.fill" : "circle"
            pointSize: 15
            Layout.preferredWidth: 15
            Layout.preferredHeight: 15
            color: parent.on ? view.accent : view.secondary
        }
        PlainText { text: parent.title; wrapMode: Text.NoWrap }
        PlainText {
            text: parent.on ? "已开启" : "未开启"
            textStyle: OrvoTextStyles.Caption
            secondary: true
            wrapMode: Text.NoWrap
        }
    }

    ColumnLayout {
        id: column
        objectName: "setupColumn"
        width: view.width
        spacing: 16
        // While the model works no control responds, the embedded section's included.
        enabled: !view.busy

        // 1. Screen sharing.
        SetupGroupBox {
            objectName: "sharingBox"
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 10
                RowLayout {
                    spacing: 8
                    OrvoSymbol {
                        objectName: "sharingIcon"
                        name: view.readinessIcons[view.readiness]
                        pointSize: 17
                        Layout.preferredWidth: 17
                        Layout.preferredHeight: 17
                        color: view.readiness === "responsive" ? view.accent
                             : view.readiness === "unresponsive" ? view.orange : view.secondary
                    }
                    PlainText { text: "屏幕共享"; weight: Font.Medium; wrapMode: Text.NoWrap }
                    PlainText {
                        objectName: "sharingTitle"
                        text: view.setup ? view.setup.sharingReadinessTitle : ""
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                        wrapMode: Text.NoWrap
                    }
                    Item { Layout.fillWidth: true }
                    SetupButton {
                        objectName: "sharingRecheck"
                        text: "重新检查"
                        small: true
                        enabled: view.setup !== null && !view.setup.sharingProbeInFlight
                        onClicked: view.setup.performSharingProbe()
                    }
                    SetupButton {
                        objectName: "sharingSettings"
                        text: "设置屏幕共享"
                        small: true
                        onClicked: rules.openSharingSettings()
                    }
                }
                PlainText {
                    Layout.fillWidth: true
                    text: "用于在 iPad 上显示 Mac 的登录和共享画面。请在“系统设置 → 通用 → 共享”开启屏幕共享，并允许你的 Mac 登录账户访问。"
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                }
                PlainText {
                    objectName: "sharingMessage"
                    Layout.fillWidth: true
                    text: view.setup ? view.setup.sharingReadinessDetail : ""
                    textStyle: OrvoTextStyles.Caption
                    color: view.readiness === "unresponsive" ? view.orange : view.secondary
                }
            }
        }

        // 2. Pairing.
        SetupGroupBox {
            objectName: "pairingBox"
            title: "配对 Mac"
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 12
                RowLayout {
                    spacing: 6
                    OrvoSymbol {
                        name: "person.crop.circle"
                        pointSize: 17
                        Layout.preferredWidth: 17
                        Layout.preferredHeight: 17
                        color: OrvoSystemColors.primary(view.scheme)
                    }
                    PlainText {
                        objectName: "accountLabel"
                        text: view.setup ? view.setup.account : ""
                        wrapMode: Text.NoWrap
                    }
                    Item { Layout.fillWidth: true }
                    SetupButton {
                        objectName: "changeAccount"
                        text: "更换账户"
                        small: true
                        onClicked: view.showAccountEditor = !view.showAccountEditor
                    }
                }
                ColumnLayout {
                    visible: view.showAccountEditor
                    spacing: 4
                    SetupTextField {
                        objectName: "accountField"
                        label: "Mac 登录账户"
                        Layout.fillWidth: true
                        text: view.setup ? view.setup.account : ""
                        onTextEdited: view.setup.account = text
                    }
                    PlainText {
                        text: "使用获准访问屏幕共享的账户。"
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                }
                // The first case that holds.
                ColumnLayout {
                    objectName: "pairingConfirmedBlock"
                    visible: view.setup !== null && view.setup.pairingConfirmed
                    spacing: 8
                    RowLayout {
                        spacing: 6
                        OrvoSymbol {
                            name: "checkmark.circle.fill"
                            pointSize: 17
                            Layout.preferredWidth: 17
                            Layout.preferredHeight: 17
                            color: view.accent
                        }
                        PlainText { text: "iPad 已保存配对"; weight: Font.Medium }
                    }
                    PlainText { text: "继续完成本页设置，然后进入下一步。"; secondary: true; Layout.fillWidth: true }
                    SetupButton {
                        objectName: "addAnotherIPad"
                        text: "添加另一台 iPad"
                        enabled: !view.preparingPairing
                        onClicked: rules.presentPairing(false)
                    }
                }
                ColumnLayout {
                    objectName: "pairingReadyBlock"
                    visible: view.setup !== null && !view.setup.pairingConfirmed && view.readiness === "responsive"
                    spacing: 8
                    SetupButton {
                        objectName: "pairingButton"
                        Layout.fillWidth: true
                        large: true
                        prominent: true
                        symbol: "qrcode"
                        text: view.preparingPairing ? "正在准备…"
                            : (view.setup && view.setup.wirelessRunning ? "显示配对码" : "生成配对码")
                        enabled: !view.preparingPairing
                        onClicked: rules.presentPairing(false)
                    }
                    PlainText {
                        Layout.fillWidth: true
                        text: "打开 iPad 上的 Orvo → 添加 Mac，扫描这里的配对码。没有相机权限时，可保存配对文件并发送到 iPad 导入。"
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                }
                ColumnLayout {
                    objectName: "pairingUnresponsiveBlock"
                    visible: view.setup !== null && !view.setup.pairingConfirmed && view.readiness === "unresponsive"
                    spacing: 8
                    SetupButton {
                        objectName: "pairingSharingSettings"
                        Layout.fillWidth: true
                        large: true
                        prominent: true
                        symbol: "rectangle.on.rectangle"
                        text: "设置屏幕共享"
                        onClicked: rules.openSharingSettings()
                    }
                    RowLayout {
                        SetupButton {
                            objectName: "pairingRecheck"
                            text: "重新检查"
                            enabled: view.setup !== null && !view.setup.sharingProbeInFlight
                            onClicked: view.setup.performSharingProbe()
                        }
                    }
                    PlainText {
                        Layout.fillWidth: true
                        text: "完成系统设置后回到助手；此页可见时会重新检查，确认屏幕共享有响应后再生成配对码。"
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                    }
                }
                // The pairing's own failure, under its button: orange, not the general notice.
                RowLayout {
                    objectName: "pairingFailureRow"
                    visible: view.pairingFailureShown
                    Layout.fillWidth: true
                    spacing: 6
                    OrvoSymbol {
                        name: "exclamationmark.triangle"
                        pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                        Layout.preferredWidth: pointSize
                        Layout.preferredHeight: pointSize
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 1
                        color: view.orange
                    }
                    PlainText {
                        objectName: "pairingFailure"
                        Layout.fillWidth: true
                        text: view.pairingFailureShown ? rules.pairingFailure : ""
                        textStyle: OrvoTextStyles.Callout
                        color: view.orange
                    }
                }
                ColumnLayout {
                    objectName: "pairingUnknownBlock"
                    visible: view.setup !== null && !view.setup.pairingConfirmed
                             && (view.readiness === "unknown" || view.readiness === "checking")
                    spacing: 8
                    PlainText { text: "尚不能确认屏幕共享状态。先检查服务，再准备配对。"; secondary: true; Layout.fillWidth: true }
                    SetupButton {
                        objectName: "checkConditions"
                        text: "检查连接条件"
                        prominent: true
                        enabled: view.setup !== null && !view.setup.sharingProbeInFlight
                        onClicked: view.setup.performSharingProbe()
                    }
                }
            }
        }

        // 3. The paired iPads.
        PairedDevicesSection {
            id: pairedDevices
            objectName: "pairedDevicesSection"
            visible: view.setup !== null && view.setup.showsPairedDevices
            setup: view.setup
            Layout.fillWidth: true
        }

        // 4. The video service.
        SetupGroupBox {
            objectName: "videoBox"
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 8
                RowLayout {
                    OnOffRow { objectName: "videoStatus"; on: view.setup !== null && view.setup.videoRunning; title: "共享画面" }
                    Item { Layout.fillWidth: true }
                    SetupButton {
                        objectName: "videoToggle"
                        text: view.setup && view.setup.videoRunning ? "停止" : "开启"
                        onClicked: view.setup.videoRunning ? view.setup.stopVideoService() : view.setup.startVideoServiceFromUser()
                    }
                }
                PlainText {
                    objectName: "videoNotice"
                    visible: view.setup !== null && !view.setup.videoRunning
                    Layout.fillWidth: true
                    text: view.setup ? view.setup.videoNotice : ""
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                }
            }
        }

        // 5. USB.
        SetupGroupBox {
            objectName: "usbBox"
            Layout.fillWidth: true
            DisclosureGroup {
                id: usbGroup
                objectName: "usbGroup"
                spacing: 10
                labelData: [
                    OrvoSymbol {
                        name: "cable.connector"
                        pointSize: 15
                        Layout.preferredWidth: 15
                        Layout.preferredHeight: 15
                        color: OrvoSystemColors.primary(view.scheme)
                    },
                    PlainText { text: "USB 连接"; wrapMode: Text.NoWrap },
                    Item { Layout.fillWidth: true },
                    PlainText {
                        objectName: "usbState"
                        text: view.setup && view.setup.usbRunning ? "已开启" : "可选"
                        textStyle: OrvoTextStyles.Caption
                        secondary: true
                        wrapMode: Text.NoWrap
                    }
                ]
                ColumnLayout {
                    spacing: 10
                    PlainText { text: "接上数据线，并在 iPad 点“信任”。"; textStyle: OrvoTextStyles.Caption; secondary: true }
                    SetupButton {
                        objectName: "findUSB"
                        text: "查找 USB 设备"
                        onClicked: view.setup.discoverUSB()
                    }
                    Repeater {
                        model: view.setup ? view.setup.usbDevices : []
                        delegate: Item {
                            required property var modelData
                            required property int index
                            readonly property bool chosen: view.setup.selectedUSB === modelData.id
                            objectName: "usbRow" + index
                            Layout.fillWidth: true
                            implicitHeight: usbRow.implicitHeight + 16
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.label
                            RowLayout {
                                id: usbRow
                                anchors.fill: parent
                                anchors.margins: 8
                                PlainText { text: modelData.label; wrapMode: Text.NoWrap }
                                Item { Layout.fillWidth: true }
                                OrvoSymbol {
                                    objectName: "usbTick"
                                    name: parent.parent.chosen ? "checkmark.circle.fill" : "circle"
                                    pointSize: 15
                                    Layout.preferredWidth: 15
                                    Layout.preferredHeight: 15
                                    color: parent.parent.chosen ? view.accent : view.secondary
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: view.setup.selectedUSB = parent.modelData.id
                            }
                        }
                    }
                    SetupButton {
                        objectName: "enableUSB"
                        visible: view.setup !== null && view.setup.usbDevices.length > 0
                        text: "启用 USB 连接"
                        enabled: view.setup !== null && view.setup.selectedUSB.length > 0
                        onClicked: view.setup.installUSB()
                    }
                }
            }
        }

        // 6. The unlock hint of an encrypted start-up disk.
        RowLayout {
            objectName: "unlockHint"
            visible: view.setup !== null && view.setup.fileVaultNote.indexOf("FileVault 已开启") >= 0
            spacing: 6
            OrvoSymbol { name: "lock.shield"; pointSize: 13; Layout.preferredWidth: 13; Layout.preferredHeight: 13; color: view.secondary }
            PlainText { text: "开机解锁：需同一路由器 Wi-Fi 与远程登录。"; textStyle: OrvoTextStyles.Caption; secondary: true }
        }

        // 7. Busy.
        RowLayout {
            objectName: "busyRow"
            visible: view.busy
            spacing: 8
            BusyDots { running: view.busy }
            PlainText { text: "正在处理…"; textStyle: OrvoTextStyles.Callout; secondary: true }
        }

        // 8. The model's notice.
        RowLayout {
            objectName: "noticeRow"
            visible: view.setup !== null && view.setup.notice.length > 0 && !view.pairingFailureShown
                     && !(pairedDevices.visible && pairedDevices.revocationFailureShown)
            Layout.fillWidth: true
            spacing: 6
            OrvoSymbol {
                name: "info.circle"
                pointSize: 15
                Layout.preferredWidth: 15
                Layout.preferredHeight: 15
                Layout.alignment: Qt.AlignTop
                color: view.secondary
            }
            PlainText {
                objectName: "notice"
                Layout.fillWidth: true
                text: view.setup ? view.setup.notice : ""
                secondary: true
            }
        }

        // 9. Help.
        DisclosureGroup {
            id: helpGroup
            objectName: "helpGroup"
            title: "连接帮助"
            Layout.fillWidth: true
            ColumnLayout {
                spacing: 10
                PlainText {
                    Layout.fillWidth: true
                    text: "账户随配对码传入 iPad，首次连接需验证 Mac 登录密码；账户未设置密码时可在 iPad 选择“此账户没有密码”。Mac 解锁后自动进入随航。"
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                }
                PlainText {
                    objectName: "helpFileVaultNote"
                    Layout.fillWidth: true
                    text: view.setup ? view.setup.fileVaultNote : ""
                    textStyle: OrvoTextStyles.Caption
                    secondary: true
                }
                RowLayout {
                    SetupButton {
                        objectName: "helpRecheck"
                        text: "重新检查"
                        small: true
                        onClicked: view.setup.refresh()
                    }
                    SetupButton {
                        objectName: "repairWireless"
                        visible: view.setup !== null && view.setup.wirelessRunning
                        text: "修复无线连接"
                        small: true
                        enabled: view.readiness === "responsive"
                        onClicked: rules.presentPairing(true)
                    }
                }
            }
        }
    }
}
