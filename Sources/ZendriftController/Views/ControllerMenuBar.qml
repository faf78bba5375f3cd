import QtQuick
import QtQuick.Controls

// The main window's menu bar: the application menu (update check and quit), "连接" with the
// modes, the recovery commands and "设备与连接…", and the help menu. Ctrl stands for Command.
MenuBar {
    id: bar

    required property var app
    required property var shell

    // A menu closed with Escape leaves the bar as a menu closed by a click does: nothing stays
    // highlighted and the next click opens the menu under it.
    function leaveAfterClose() {
        for (let i = 0; i < count; ++i) {
            const menu = menuAt(i)
            if (menu && menu.visible) return
        }
        shell.leaveMenuBar(bar)
    }

    component BarMenu: MenuBarMenu {
        onClosed: Qt.callLater(bar.leaveAfterClose)
    }
    component RecoveryAction: Action {
        required property int index
        readonly property var item: bar.app.shortcuts[index]
        text: item.title + " · " + item.keyHint
        enabled: bar.shell.recoveryItemEnabled(item.name, bar.app.showSetup)
        onTriggered: bar.app.performShortcut(item.name, "按钮")
    }

    BarMenu {
        title: bar.shell.displayName
        MenuBarMenuItem {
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

    BarMenu {
        objectName: "connection-menu"
        title: qsTr("连接")
        Action { text: bar.app.modes[0].title; shortcut: "Ctrl+1"; enabled: bar.app.modeActionsAvailable; onTriggered: bar.app.run("mac") }
        Action { text: bar.app.modes[1].title; shortcut: "Ctrl+2"; enabled: bar.app.modeActionsAvailable; onTriggered: bar.app.run("ipad") }
        Action { text: bar.app.modes[2].title; shortcut: "Ctrl+3"; enabled: bar.app.modeActionsAvailable; onTriggered: bar.app.run("sleep") }
        MenuSeparator {}
        RecoveryAction { index: 0 }
        RecoveryAction { index: 1 }
        RecoveryAction { index: 2 }
        RecoveryAction { index: 3 }
        Action {
            text: qsTr("设备与连接…")
            enabled: !bar.app.engine.isBusy && !bar.app.recovery.isActive
            onTriggered: bar.app.openConfiguration(false)
        }
    }

    BarMenu {
        objectName: "help-menu"
        title: qsTr("帮助")
        Action { text: bar.shell.helpTitle; shortcut: "Ctrl+?"; onTriggered: bar.shell.showHelp() }
        Action { text: qsTr("重新显示 iPad 模式切换说明"); onTriggered: bar.shell.resetIPadModeGuidance() }
    }
}
