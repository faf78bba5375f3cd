import QtQuick
import Zendrift.Design

// The controls the toolkit lacks, with an alert open over them.
Item {
    width: 520
    height: 420

    Column {
        x: 0
        y: 0
        width: parent.width
        spacing: 14
        PlainText { width: parent.width; text: "客厅 iPad <b>&</b> <img src='x'>"; textStyle: OrvoTextStyles.Headline }
        PlainText { width: parent.width; text: "已配对 iPad 列表丢失。"; secondary: true; textStyle: OrvoTextStyles.Caption }
        SegmentedControl { model: ["海盐蓝", "青苹果", "蜜橘"]; currentIndex: 1 }
        DisclosureGroup {
            width: parent.width
            title: "连接帮助"
            expanded: true
            PlainText { text: "账户随配对码传入 iPad，首次连接需验证 Mac 登录密码。"; secondary: true }
        }
        DisclosureGroup { width: parent.width; title: "USB 连接" }
    }
    AlertDialog {
        presenter: QtObject {
            property bool alertShown: true
            property string message: "重命名这台 iPad"
            property string informative: "名称需为 1—40 个字符。"
            property var buttons: ["重命名", "取消"]
            property var checkBox: "不再提示"
            property var textField: "客厅 iPad"
            property int cancelButton: 1
            signal alertChanged()
            function answerAlert(button, checked, text) {}
        }
    }
}
