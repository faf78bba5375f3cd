import QtQuick
import Zendrift.Design

// The read-out of one reading of this Mac's Universal Control settings.
Item {
    id: view

    // The reading: supported, enabled, magicEdges, automaticReconnect (true, false, or absent when
    // not read) and readError (absent when the reading is complete).
    property var basics: ({})

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property var readError: basics && typeof basics.readError === "string" ? basics.readError : undefined

    function valueOf(key) {
        const v = basics ? basics[key] : undefined
        return v === true || v === false ? v : undefined
    }
    function word(value, on, off) {
        return value === true ? on : value === false ? off : qsTr("无法读取")
    }
    readonly property string switchedWordsLine: qsTr("设备支持：") + word(valueOf("supported"), qsTr("支持"), qsTr("不支持"))
        + qsTr("　通用控制：") + word(valueOf("enabled"), qsTr("已开启"), qsTr("已关闭"))
    readonly property string edgeWordsLine: qsTr("推过边缘：") + word(valueOf("magicEdges"), qsTr("已开启"), qsTr("已关闭"))
        + qsTr("　自动重连接口读值：") + word(valueOf("automaticReconnect"), qsTr("已开启"), qsTr("已关闭"))

    implicitWidth: Math.max(title.implicitWidth, support.implicitWidth, edges.implicitWidth, note.implicitWidth,
                            error.visible ? error.implicitWidth : 0)
    implicitHeight: lines.height

    Column {
        id: lines
        width: view.width
        spacing: 7

        PlainText {
            id: title
            objectName: "title"
            width: parent.width
            text: qsTr("基础检查 · 直接读取，无需打开设置")
            textStyle: OrvoTextStyles.Caption
            weight: Font.DemiBold
            secondary: true
        }
        PlainText {
            id: support
            objectName: "support"
            width: parent.width
            text: view.switchedWordsLine
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
        PlainText {
            id: edges
            objectName: "edges"
            width: parent.width
            text: view.edgeWordsLine
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
        PlainText {
            id: note
            objectName: "note"
            width: parent.width
            text: qsTr("自动重连接口读值可能与系统界面不同；不用于判断当前是否连接。")
            textStyle: OrvoTextStyles.Caption
            secondary: true
        }
        PlainText {
            id: error
            objectName: "readError"
            visible: view.readError !== undefined
            width: parent.width
            text: visible ? view.readError : ""
            textStyle: OrvoTextStyles.Caption
            color: OrvoSystemColors.orange(view.scheme)
        }
    }
}
