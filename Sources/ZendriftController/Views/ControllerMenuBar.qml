import QtQuick
import QtQuick.Controls

// The main window's menu bar: the application menu (update check and quit), "连接" with the
// modes, the recovery commands and "设备与连接…", and the help menu. Ctrl stands for Command.
MenuBar {
    id: bar

    required property var app
    required property var shell

    Menu {
        title: bar.shell.displayName
        MenuItem {
            id: checkItem
            text: qsTr("检查更新…")
            enabled: bar.shell.canCheckForUpdates
            onTriggered: bar.shell.checkForUpdates()
            ToolTip.visible: hovered
            ToolTip.text: bar.shell.checkForUpdatesTooltip
        }
        MenuSeparator {}
        Action {
            text: bar.shell.quitTitle
            shortcut: "Ctrl+Q"
            onTriggered: bar.app.requestQuit()
        }
    }

    Menu {
        objectName: "connection-menu"
        title: qsTr("连接")
        Action { text: bar.app.modes[0].title; shortcut: "Ctrl+1"; enabled: bar.app.modeActionsAvailable; onTriggered: bar.app.run("mac") }
        Action { text: bar.app.modes[1].title; shortcut: "Ctrl+2"; enabled: bar.app.modeActionsAvailable; onTriggered: bar.app.run("ipad") }
        Action { text: bar.app.modes[2].title; shortcut: "Ctrl+3"; enabled: bar.app.modeActionsAvailable; onTriggered: bar.app.run("sleep") }
        MenuSeparator {}
        MenuItem {
            readonly property var item: bar.app.shortcuts[0]
            text: item.title + " · " + item.keyHint
            enabled: bar.shell.recoveryItemEnabled(item.name, bar.app.showSetup)
            onTriggered: bar.app.performShortcut(item.name, "按钮")
        }
        MenuItem {
            readonly property var item: bar.app.shortcuts[1]
            text: item.title + " · " + item.keyHint
            enabled: bar.shell.recoveryItemEnabled(item.name, bar.app.showSetup)
            onTriggered: bar.app.performShortcut(item.name, "按钮")
        }
        MenuItem {
            readonly property var item: bar.app.shortcuts[2]
            text: item.title + " · " + item.keyHint
            enabled: bar.shell.recoveryItemEnabled(item.name, bar.app.showSetup)
            onTriggered: bar.app.performShortcut(item.name, "按钮")
        }
        MenuItem {
            readonly property var item: bar.app.shortcuts[3]
            text: item.title + " · " + item.keyHint
            enabled: bar.shell.recoveryItemEnabled(item.name, bar.app.showSetup)
            onTriggered: bar.app.performShortcut(item.name, "按钮")
        }
        Action {
            text: qsTr("设备与连接…")
            enabled: !bar.app.engine.isBusy && !bar.app.recovery.isActive
            onTriggered: bar.app.openConfiguration(false)
        }
    }

    Menu {
        title: qsTr("帮助")
        Action { text: bar.shell.helpTitle; shortcut: "Ctrl+?"; onTriggered: bar.shell.showHelp() }
        Action { text: qsTr("重新显示 iPad 模式切换说明"); onTriggered: bar.shell.resetIPadModeGuidance() }
    }
}
