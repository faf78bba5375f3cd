import QtQuick
import Zendrift.Design

// The track and the status bar over the same steps: one done, one under way, one failed, one not
// started.
Column {
    spacing: 20
    width: 560

    readonly property var steps: [
        {id: "trust", title: "信任此电脑", phase: "complete", statusText: "已信任"},
        {id: "scan", title: "扫码配对", phase: "current", statusText: "正在等待 Mac 确认"},
        {id: "network", title: "连接网络", phase: "failed", statusText: "没有找到同一网络中的 Mac"},
        {id: "done", title: "开始使用", phase: "pending", statusText: ""}
    ]

    OrvoFirstConnectTrack {
        width: parent.width
        nodes: parent.steps
        litConnectorCount: 1
        accent: OrvoShellColor.green
    }
    OrvoFirstConnectTrack {
        width: parent.width
        nodes: parent.steps.slice(0, 2)
        litConnectorCount: 1
        accent: OrvoShellColor.orange
    }
    OrvoFirstConnectStatusBar {
        width: parent.width
        nodes: parent.steps
        currentNodeID: "scan"
        ringProgress: 0.55
        accent: OrvoShellColor.green
    }
    OrvoFirstConnectStatusBar {
        width: parent.width
        nodes: parent.steps
        currentNodeID: "network"
        ringProgress: 1
        accent: OrvoShellColor.blue
    }
    OrvoFirstConnectStatusBar {
        width: 300
        nodes: parent.steps
        currentNodeID: "absent"
        ringProgress: 0
        accent: OrvoShellColor.orange
    }
}
