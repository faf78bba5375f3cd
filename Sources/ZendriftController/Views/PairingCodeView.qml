import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Zendrift.Design
import Zendrift.Views

// The pairing panel's content: the Mac's name, the state of the code, the QR code the iPad scans,
// the time left, and a bar to save the code as a file or end it (Escape presses the bar's end
// button). Everything comes from `setup`; the countdown is its controller's.
Item {
    id: codeView

    // The connection setup's adapter.
    property var setup: null
    property bool enlarged: false
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)
    readonly property bool busy: setup !== null && setup.busy
    readonly property bool consumed: setup !== null && setup.pairingConsumed
    // The state block shown, the first that holds: "confirmed", "expired", "consumed" or "offered".
    readonly property string codeState: setup === null ? "offered"
                                      : setup.pairingConfirmed ? "confirmed"
                                      : setup.pairingExpired ? "expired"
                                      : setup.pairingConsumed ? "consumed" : "offered"
    readonly property real codeLimit: enlarged ? 520 : 280

    implicitWidth: 440
    implicitHeight: scroller.contentHeight + bar.height

    PairingCodeViewController {
        id: rules
        setup: codeView.setup
    }

    // Escape presses the bar's end button, as its cancel action.
    Shortcut {
        sequences: ["Escape"]
        onActivated: endButton.clicked()
    }

    component StateLabel: RowLayout {
        property string symbol
        property string title
        property int textStyle: OrvoTextStyles.Headline
        Layout.alignment: Qt.AlignHCenter
        spacing: 6
        OrvoSymbol {
            objectName: "stateSymbol"
            name: parent.symbol
            pointSize: OrvoTextStyles.size(parent.textStyle, OrvoEnvironment.textSize)
            weight: Font.DemiBold
            Layout.preferredWidth: pointSize
            Layout.preferredHeight: pointSize
            color: OrvoSystemColors.primary(codeView.scheme)
        }
        PlainText {
            text: parent.title
            textStyle: parent.textStyle
            weight: Font.DemiBold
            wrapMode: Text.NoWrap
        }
    }
    component CentredText: PlainText {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
    }

    Flickable {
        id: scroller
        objectName: "scroller"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: bar.top
        contentWidth: width
        contentHeight: stack.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        T.ScrollBar.vertical: T.ScrollBar {
            policy: scroller.contentHeight > scroller.height ? T.ScrollBar.AlwaysOn : T.ScrollBar.AlwaysOff
            width: 8
            padding: 2
            contentItem: Rectangle {
                radius: 2
                color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(codeView.scheme), 0.35)
            }
        }

        ColumnLayout {
            id: stack
            x: 24
            y: 24
            width: scroller.width - 48
            spacing: 14

            PlainText {
                objectName: "macName"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: codeView.setup && codeView.setup.hasInvitation ? codeView.setup.invitationMacName : "这台 Mac"
                textStyle: OrvoTextStyles.Title2
                weight: Font.Bold
            }

            // The state of the code.
            ColumnLayout {
                objectName: "confirmedBlock"
                visible: codeView.codeState === "confirmed"
                Layout.fillWidth: true
                spacing: 8
                StateLabel { symbol: "checkmark.circle.fill"; title: "配对成功"; textStyle: OrvoTextStyles.Title2 }
                CentredText { text: "iPad 已确认保存这台 Mac 的配对。返回设置，继续准备第一次连接。" }
            }
            ColumnLayout {
                objectName: "expiredBlock"
                visible: codeView.codeState === "expired"
                Layout.fillWidth: true
                spacing: 8
                StateLabel { symbol: "clock.badge.exclamationmark"; title: "配对码已过期" }
                CentredText { text: "已有配对保留。准备好后重新生成，再用 iPad 扫码。" }
                SetupButton {
                    objectName: "regenerateExpired"
                    Layout.alignment: Qt.AlignHCenter
                    text: "重新生成配对码"
                    enabled: !codeView.busy
                    onClicked: codeView.setup.regeneratePairing()
                }
            }
            ColumnLayout {
                objectName: "consumedBlock"
                visible: codeView.codeState === "consumed"
                Layout.fillWidth: true
                spacing: 8
                StateLabel { symbol: "ipad"; title: "请查看 iPad 上的结果" }
                CentredText {
                    text: "配对码已使用，但助手尚未收到保存确认。若 iPad 显示已添加，可保留配对继续；若添加失败，请重新生成配对码。"
                }
                SetupButton {
                    objectName: "regenerateConsumed"
                    Layout.alignment: Qt.AlignHCenter
                    text: "重新生成配对码"
                    enabled: !codeView.busy
                    onClicked: codeView.setup.regeneratePairing()
                }
            }
            CentredText {
                objectName: "offeredHint"
                visible: codeView.codeState === "offered"
                text: "iPad 打开 Orvo → 添加 Mac → 扫码"
                textStyle: OrvoTextStyles.Callout
            }

            // The code, each module a sharp square, on white with a quiet zone.
            Rectangle {
                id: codeFrame
                objectName: "codeFrame"
                readonly property real side: Math.max(0, Math.min(codeView.codeLimit, stack.width - 32))
                visible: codeView.setup !== null && codeView.setup.hasQRImage
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: side + 32
                Layout.preferredHeight: side + 32
                color: "white"
                PairingQRCode {
                    objectName: "code"
                    x: 16
                    y: 16
                    width: codeFrame.side
                    height: codeFrame.side
                    image: codeView.setup ? codeView.setup.qrImage : undefined
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "Mac 配对二维码"
                }
            }
            SetupButton {
                objectName: "enlargeButton"
                visible: codeFrame.visible
                Layout.alignment: Qt.AlignHCenter
                small: true
                text: codeView.enlarged ? "还原二维码大小" : "放大二维码"
                helpTip: "也可拖动配对窗口边缘调整大小"
                onClicked: codeView.enlarged = !codeView.enlarged
            }

            PlainText {
                objectName: "countdown"
                visible: codeView.setup !== null && codeView.setup.hasInvitation
                Layout.alignment: Qt.AlignHCenter
                text: rules.countdown
                // Digits of one width, so that the line keeps still while it counts.
                font: {
                    const f = OrvoTextStyles.font(OrvoTextStyles.Caption, Font.Normal, OrvoEnvironment.textSize)
                    f.family = "Noto Sans Mono CJK SC"
                    return f
                }
                secondary: true
                wrapMode: Text.NoWrap
            }
        }
    }

    // The bar at the bottom, on a material of its own under the scrolling content.
    Rectangle {
        id: bar
        objectName: "bottomBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: barRow.implicitHeight + 36
        color: OrvoSystemColors.withOpacity(OrvoSoftPalette.surface(codeView.scheme), 0.94)
        Rectangle {
            width: parent.width
            height: 1
            color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(codeView.scheme), 0.12)
        }
        RowLayout {
            id: barRow
            anchors.fill: parent
            anchors.margins: 18
            SetupButton {
                objectName: "exportButton"
                text: "保存配对文件"
                enabled: codeView.setup !== null && codeView.setup.hasInvitation
                onClicked: codeView.setup.exportPairing()
            }
            Item { Layout.fillWidth: true }
            SetupButton {
                id: endButton
                objectName: "endButton"
                text: codeView.consumed ? "返回设置" : "关闭配对码"
                onClicked: if (codeView.setup) codeView.setup.hidePairing()
            }
        }
    }
}
