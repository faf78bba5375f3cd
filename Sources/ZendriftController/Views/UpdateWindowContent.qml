import QtQuick
import QtQuick.Layouts
import Zendrift.Design

// The update framework's standard windows, one stage at a time: a found update (install, skip this
// version, later), its download with progress, and the installed update waiting for the relaunch.
Item {
    id: content

    // "found", "downloading" or "ready".
    property string stage: "found"
    property string displayVersion: ""
    property string build: ""
    property string installedVersion: ""
    property bool critical: false
    property bool informationOnly: false
    // Bytes so far and the archive's length (0 while unknown).
    property real received: 0
    property real total: 0
    readonly property int scheme: OrvoEnvironment.colorScheme

    signal installRequested()
    signal skipRequested()
    signal laterRequested()
    signal cancelRequested()
    signal relaunchRequested()

    function megabytes(bytes) { return (bytes / 1048576).toLocaleString(Qt.locale(), "f", 1) }

    implicitWidth: 420
    implicitHeight: column.implicitHeight + 40

    Rectangle {
        anchors.fill: parent
        color: OrvoSoftPalette.background(content.scheme)
    }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 12

        PlainText {
            objectName: "updateTitle"
            Layout.fillWidth: true
            textStyle: OrvoTextStyles.Headline
            text: content.stage === "found" ? qsTr("发现新版本 ") + content.displayVersion
                : content.stage === "downloading" ? qsTr("正在下载更新…")
                : qsTr("更新已准备好")
        }
        PlainText {
            objectName: "updateMessage"
            Layout.fillWidth: true
            textStyle: OrvoTextStyles.Callout
            text: content.stage === "found"
                  ? (content.informationOnly ? qsTr("这个版本只有发布说明，没有可安装的更新包。")
                                             : qsTr("当前版本 ") + content.installedVersion + qsTr("。安装后，助手会在连接和设置都完成时重新启动。"))
                  : content.stage === "downloading" ? qsTr("更新包下载并通过签名验证后才会安装。")
                  : qsTr("新版本已安装好。重新启动助手后即可使用；正在进行的连接会先完成。")
        }
        PlainText {
            objectName: "criticalNote"
            visible: content.stage === "found" && content.critical
            Layout.fillWidth: true
            textStyle: OrvoTextStyles.Caption
            color: OrvoSystemColors.orange(content.scheme)
            text: qsTr("这是一次重要更新，建议尽快安装。")
        }

        // Progress.
        Item {
            objectName: "downloadProgress"
            visible: content.stage === "downloading"
            Layout.fillWidth: true
            implicitHeight: 6
            OrvoContinuousShape {
                anchors.fill: parent
                radius: 3
                fillColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(content.scheme), 0.1)
            }
            OrvoContinuousShape {
                objectName: "downloadBar"
                height: parent.height
                width: content.total > 0 ? parent.width * Math.min(1, content.received / content.total) : 0
                radius: 3
                fillColor: OrvoSoftPalette.blue
            }
        }
        PlainText {
            objectName: "downloadAmount"
            visible: content.stage === "downloading"
            Layout.fillWidth: true
            textStyle: OrvoTextStyles.Caption
            secondary: true
            text: content.total > 0 ? qsTr("已下载 ") + content.megabytes(content.received) + " / " + content.megabytes(content.total) + " MB"
                                    : qsTr("已下载 ") + content.megabytes(content.received) + " MB"
        }

        RowLayout {
            objectName: "updateButtons"
            Layout.alignment: Qt.AlignRight
            spacing: 8
            SetupButton {
                objectName: "skipButton"
                visible: content.stage === "found"
                text: qsTr("跳过此版本")
                onClicked: content.skipRequested()
            }
            SetupButton {
                objectName: "laterButton"
                visible: content.stage !== "downloading"
                text: qsTr("以后再说")
                onClicked: content.laterRequested()
            }
            SetupButton {
                objectName: "cancelButton"
                visible: content.stage === "downloading"
                text: qsTr("取消")
                onClicked: content.cancelRequested()
            }
            SetupButton {
                objectName: "installButton"
                visible: content.stage === "found" && !content.informationOnly
                prominent: true
                text: qsTr("安装更新")
                onClicked: content.installRequested()
            }
            SetupButton {
                objectName: "relaunchButton"
                visible: content.stage === "ready"
                prominent: true
                text: qsTr("安装并重新启动")
                onClicked: content.relaunchRequested()
            }
        }
    }
}
