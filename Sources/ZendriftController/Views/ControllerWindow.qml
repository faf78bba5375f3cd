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

    menuBar: ControllerMenuBar {
        app: window.app
        shell: window.shell
    }

    // A hosted view gets the objects it names.
    function hand(item) {
        if (!item) return
        const objects = {app: app, model: app, engine: app.engine, recovery: app.recovery,
                         connectionSetup: connectionSetup, setup: connectionSetup, connections: connectionSetup,
                         presenter: presenter, shell: shell, updater: updater}
        for (const name in objects)
            if (name in item && item[name] === null) item[name] = objects[name]
    }

    // A view of the module by its name, or the fallback while the module has none.
    function show(loader, name, fallback) {
        const source = shell.viewSource(name)
        if (source !== "") loader.setSource(source)
        else loader.sourceComponent = fallback
    }

    Loader {
        id: dashboard
        anchors.fill: parent
        Component.onCompleted: window.show(dashboard, "DashboardView", overview)
        onLoaded: window.hand(item)
    }

    // Until the dashboard is there: the connection in one line and the three modes.
    Component {
        id: overview
        Column {
            spacing: 12
            padding: 28
            PlainText { text: window.shell.displayName; textStyle: OrvoTextStyles.Title; weight: Font.Bold }
            PlainText { text: window.app.connectionTitle; secondary: true }
            Row {
                spacing: 8
                Repeater {
                    model: window.app.modes
                    Button {
                        required property var modelData
                        text: modelData.title
                        enabled: window.app.modeActionsAvailable
                        onClicked: window.app.run(modelData.mode)
                    }
                }
            }
            Button { text: qsTr("设备与连接…"); onClicked: window.app.openConfiguration(false) }
        }
    }

    Popup {
        id: sheet
        objectName: "controller-sheet"
        modal: true
        focus: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: Overlay.overlay
        width: Math.min(window.width - 40, 720)
        height: Math.min(window.height - 40, 640)
        padding: 0
        visible: window.app.showSetup
        background: Rectangle { color: OrvoSoftPalette.background(window.scheme); radius: 10 }

        Loader {
            id: sheetContent
            anchors.fill: parent
            onLoaded: window.hand(item)
        }
        // The content is chosen each time the sheet opens or changes between its two modes.
        function fill() {
            sheetContent.source = ""
            sheetContent.sourceComponent = null
            if (visible) window.show(sheetContent, window.app.settingsMode ? "DeviceSettingsView" : "SetupView", sheetFallback)
        }
        onVisibleChanged: fill()
        Connections {
            target: window.app
            function onSettingsModeChanged() { sheet.fill() }
        }
        // Escape is the sheet's own dismissal; the model decides whether it goes.
        Shortcut {
            sequence: "Escape"
            enabled: sheet.visible
            onActivated: window.app.closeConfiguration(true)
        }
    }

    Component {
        id: sheetFallback
        Column {
            spacing: 12
            padding: 24
            PlainText { text: window.app.settingsMode ? qsTr("设置") : qsTr("设备与连接") ; textStyle: OrvoTextStyles.Title2 }
            PlainText { text: window.app.setupMessage; visible: text !== ""; secondary: true }
            Button { text: qsTr("完成"); onClicked: window.app.closeConfiguration(true) }
        }
    }

    AlertDialog { presenter: window.presenter }
}
