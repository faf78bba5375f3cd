import QtQuick
import QtQuick.Controls
import Zendrift.Design

// The single help window ("controller-help"): the help text at 580 × 600, down to 420 × 360.
ApplicationWindow {
    id: window

    required property var shell
    readonly property int scheme: OrvoEnvironment.colorScheme

    title: shell.helpTitle
    width: 580
    height: 600
    minimumWidth: 420
    minimumHeight: 360
    color: OrvoSoftPalette.background(scheme)

    ControllerHelpView {
        anchors.fill: parent
        title: window.shell.helpTitle
    }
}
