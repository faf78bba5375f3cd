import QtQuick
import Zendrift.Design

// Plain and prominent buttons in every accent, and the disabled and pressed states.
Column {
    spacing: 16
    Repeater {
        model: OrvoShellColor.allCases
        Row {
            required property var modelData
            spacing: 12
            OrvoSoftButton { text: "稍后再说"; accent: parent.modelData }
            OrvoSoftButton { text: "连接 iPad"; accent: parent.modelData; prominent: true }
        }
    }
    Row {
        spacing: 12
        OrvoSoftButton { text: "已停用"; prominent: true; enabled: false }
        OrvoSoftButton { text: "按下"; prominent: true; down: true }
        OrvoSoftButton { text: "按下"; down: true }
    }
}
