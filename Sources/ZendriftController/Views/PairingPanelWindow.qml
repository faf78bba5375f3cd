import QtQuick
import QtQuick.Window
import Zendrift.Design
import Zendrift.Views

// The pairing panel: a floating tool window that stays above ordinary windows, with a title and a
// close button but no minimise button, holding the pairing code view. Its size and place come
// from PairingPanel; the content imposes none.
Window {
    id: panel

    // The connection setup's adapter.
    property var setup: null

    title: "Mac 配对码"
    flags: Qt.Tool | Qt.WindowStaysOnTopHint | Qt.CustomizeWindowHint | Qt.WindowTitleHint | Qt.WindowCloseButtonHint
    minimumWidth: 360
    minimumHeight: 360
    color: OrvoSoftPalette.background(OrvoEnvironment.colorScheme)

    PairingCodeView {
        objectName: "pairingCodeView"
        anchors.fill: parent
        setup: panel.setup
    }
}
