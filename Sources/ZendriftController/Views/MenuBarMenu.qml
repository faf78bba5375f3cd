import QtQuick
import QtQuick.Controls

// A menu of the main window's menu bar: as wide as its widest item, so that no title is cut, with
// each item's shortcut at its trailing edge.
Menu {
    id: menu

    delegate: MenuBarMenuItem {}

    contentItem: ListView {
        // The widest item sets the menu's width; the menu then gives every item that width.
        implicitWidth: {
            let widest = 0
            for (let i = 0; i < menu.count; ++i) {
                const item = menu.itemAt(i)
                if (item) widest = Math.max(widest, item.implicitWidth)
            }
            return widest
        }
        implicitHeight: contentHeight
        model: menu.contentModel
        interactive: Window.window ? contentHeight + menu.topPadding + menu.bottomPadding > Window.window.height : false
        clip: true
        currentIndex: menu.currentIndex
    }
}
