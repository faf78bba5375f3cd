import QtQuick
import QtQuick.Controls
import Zendrift.Design

// The main window: its menu bar, the dashboard, and the one sheet that holds the setup wizard or
// the settings while the model's showSetup is true. Only the model closes the sheet: dismissing
// it asks the model to close the configuration, which may refuse.
ApplicationWindow {
    id: window

    required property var app
    required property var connectionSetup
    required property var presenter
    required property var shell
    // The updater's adapter, when the application has one.
    property var updater: null

    readonly property int scheme: OrvoEnvironment.colorScheme

    title: shell.displayName
    width: 960
    height: 720
    minimumWidth: 820
    minimumHeight: 620
    color: OrvoSoftPalette.background(scheme)
    // The controls the platform draws (the menu bar, its menus, the sheet's controls) in the
    // page's scheme, not the system's.
    palette.window: OrvoSoftPalette.background(scheme)
    palette.windowText: OrvoSystemColors.primary(scheme)
    palette.base: OrvoSoftPalette.surface(scheme)
    palette.alternateBase: OrvoSoftPalette.background(scheme)
    palette.text: OrvoSystemColors.primary(scheme)
    palette.button: OrvoSoftPalette.surface(scheme)
    palette.buttonText: OrvoSystemColors.primary(scheme)
    palette.brightText: OrvoSystemColors.primary(scheme)
    palette.placeholderText: OrvoSystemColors.secondary(scheme)
    palette.toolTipBase: OrvoSoftPalette.surface(scheme)
    palette.toolTipText: OrvoSystemColors.primary(scheme)
    palette.highlight: OrvoSoftPalette.blue
    palette.highlightedText: "white"
    palette.light: OrvoSoftPalette.surface(scheme)
    palette.midlight: OrvoSoftPalette.surface(scheme)
    palette.mid: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(scheme), 0.3)
    palette.dark: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(scheme), 0.45)
    palette.shadow: "black"
    palette.disabled.text: OrvoSystemColors.withOpacity(OrvoSystemColors.primary(scheme), 0.35)
    palette.disabled.windowText: OrvoSystemColors.withOpacity(OrvoSystemColors.primary(scheme), 0.35)
    palette.disabled.buttonText: OrvoSystemColors.withOpacity(OrvoSystemColors.primary(scheme), 0.35)

    menuBar: ControllerMenuBar {
        app: window.app
        shell: window.shell
    }

    DashboardView {
        objectName: "controller-dashboard"
        anchors.fill: parent
        app: window.app
        connections: window.connectionSetup
        wirelessUpdateNotice: Component { WirelessUpdateNotice {} }
    }

    Popup {
        id: sheet
        objectName: "controller-sheet"
        modal: true
        focus: true
        closePolicy: Popup.NoAutoClose
        // Below the menu bar, as a sheet hangs from the window's bar: over the whole window, a short
        // window's sheet would cover it.
        parent: window.contentItem
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 720)
        height: Math.min(parent.height - 40, 640)
        padding: 0
        visible: window.app.showSetup
        background: Rectangle { color: OrvoSoftPalette.background(window.scheme); radius: 10 }

        // Made each time the sheet opens, so a wizard starts from the model's state of that moment.
        Loader {
            id: sheetContent
            objectName: "controller-sheet-content"
            anchors.fill: parent
            active: sheet.visible
            sourceComponent: window.app.settingsMode ? settingsView : setupView
        }
        Component {
            id: setupView
            SetupView { model: window.app; connections: window.connectionSetup; updater: window.updater }
        }
        Component {
            id: settingsView
            DeviceSettingsView { model: window.app; connections: window.connectionSetup; updater: window.updater }
        }
        // Escape and Return belong to the sheet's content (the wizard's "关闭", the settings'
        // "取消" and "完成"): a second binding here would make them ambiguous, and neither fires.
    }

    AlertDialog { presenter: window.presenter }
}
