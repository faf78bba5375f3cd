import QtQuick
import QtQuick.Controls
import Zendrift.Design

// An item of the menu bar's menus: its title in the body style and, where its action has one, its
// shortcut at the trailing edge in the secondary colour.
MenuItem {
    id: item

    readonly property string shortcutText: action && action.shortcut ? String(action.shortcut) : ""
    readonly property color ink: down || highlighted ? palette.highlightedText : palette.text

    font: OrvoTextStyles.font(OrvoTextStyles.Body, 0, OrvoEnvironment.textSize)
    leftPadding: 12
    rightPadding: 12
    implicitWidth: leftPadding + title.implicitWidth + (shortcutText.length > 0 ? 28 + shortcut.implicitWidth : 0) + rightPadding

    contentItem: Item {
        implicitHeight: Math.max(title.implicitHeight, shortcut.implicitHeight)
        // Greyed out as the desktop's menus grey a command that cannot run now.
        opacity: item.enabled ? 1 : 0.45
        Text {
            id: title
            objectName: "menuItemTitle"
            anchors.left: parent.left
            anchors.right: shortcut.visible ? shortcut.left : parent.right
            anchors.rightMargin: shortcut.visible ? 28 : 0
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            textFormat: Text.PlainText
            font: item.font
            color: item.ink
            elide: Text.ElideRight
        }
        Text {
            id: shortcut
            objectName: "menuItemShortcut"
            visible: item.shortcutText.length > 0
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: item.shortcutText
            textFormat: Text.PlainText
            font: item.font
            color: item.ink
            opacity: item.down || item.highlighted ? 1 : 0.6
        }
    }
}
