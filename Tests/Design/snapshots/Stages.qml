import QtQuick
import Zendrift.Design

// The stage in each mood, with an override, and with the empty Mac slot and a notice.
Column {
    spacing: 24
    width: 580
    OrvoSoftConnection { width: parent.width; mood: OrvoConnectionMood.Idle; leftName: "我的 iPad"; rightName: "工作室 Mac"; accent: OrvoShellColor.blue }
    OrvoSoftConnection { width: parent.width; mood: OrvoConnectionMood.Connecting; leftName: "我的 iPad"; rightName: "工作室 Mac"; accent: OrvoShellColor.green; rightNotice: "正在连接…" }
    OrvoSoftConnection { width: parent.width; mood: OrvoConnectionMood.Connected; leftName: "我的 iPad"; rightName: "工作室 Mac"; accent: OrvoShellColor.orange }
    OrvoSoftConnection { width: parent.width; mood: OrvoConnectionMood.Attention; leftName: "我的 iPad"; rightName: "添加 Mac"; accent: OrvoShellColor.green; rightDevice: OrvoStageRightDevice.AddMac; rightNotice: "还没有配对的 Mac" }
    OrvoSoftConnection { width: parent.width; mood: OrvoConnectionMood.Connected; progressOverride: 0.8; leftName: "我的 iPad"; rightName: "工作室 Mac"; accent: OrvoShellColor.blue }
}
