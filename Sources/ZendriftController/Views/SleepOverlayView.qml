import QtQuick
import Zendrift.Design
import Zendrift.Views

// The overlay over the whole dashboard while the Mac is put to sleep or sleeps; it fades in and
// out. The rules are in SleepOverlay.
Rectangle {
    id: view

    property var app: null
    property color teal: OrvoSoftPalette.blue
    readonly property alias rules: rules
    readonly property int scheme: OrvoEnvironment.colorScheme

    color: OrvoSoftPalette.background(scheme)
    opacity: rules.shown ? 1 : 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: OrvoEnvironment.reduceMotion ? 0 : 250 } }
    Accessible.role: Accessible.StaticText
    Accessible.name: rules.title + "，" + rules.note
    // The overlay takes the clicks meant for what it covers.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }

    SleepOverlay { id: rules; app: view.app }

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 520)
        spacing: 20
        Rectangle {
            width: 108
            height: 108
            radius: 54
            anchors.horizontalCenter: parent.horizontalCenter
            color: OrvoSystemColors.withOpacity(view.teal, 0.09)
            OrvoSymbol {
                anchors.centerIn: parent
                name: "moon.zzz.fill"
                pointSize: 48
                width: 48
                height: 48
                weight: Font.Light
                color: view.teal
            }
        }
        Text {
            objectName: "overlayTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: rules.title
            textFormat: Text.PlainText
            font.family: OrvoTextStyles.font(OrvoTextStyles.Body, Font.Normal, OrvoEnvironment.textSize).family
            font.pixelSize: 30
            font.weight: Font.DemiBold
            color: OrvoSystemColors.primary(view.scheme)
            wrapMode: Text.Wrap
        }
        PlainText {
            objectName: "overlayNote"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: rules.note
            secondary: true
        }
    }
}
