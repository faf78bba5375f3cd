import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// A toggle of the settings groups: a check box, or a switch with switchStyle. It always shows
// `on`, the value it is given; a click only asks for the other value through flipped, so a change
// that does not take effect never shows.
T.AbstractButton {
    id: toggle

    property bool on: false
    property bool switchStyle: false
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color accent: OrvoSoftPalette.blue
    signal flipped(bool wanted)

    onClicked: flipped(!on)
    Keys.onSpacePressed: flipped(!on)

    spacing: 8
    focusPolicy: Qt.StrongFocus
    implicitWidth: indicator.width + (text.length > 0 ? spacing + label.implicitWidth : 0)
    implicitHeight: Math.max(indicator.height, label.implicitHeight)
    opacity: enabled ? 1 : 0.45
    Accessible.role: switchStyle ? Accessible.Button : Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: on
    Accessible.name: text

    indicator: Item {
        width: toggle.switchStyle ? 32 : 16
        height: toggle.switchStyle ? 18 : 16
        y: (toggle.height - height) / 2

        // Check box.
        OrvoContinuousShape {
            visible: !toggle.switchStyle
            anchors.fill: parent
            radius: 4
            fillColor: toggle.on ? toggle.accent : OrvoSoftPalette.surface(toggle.scheme)
            strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(toggle.scheme), toggle.on ? 0 : 0.3)
            strokeWidth: 1
            OrvoSymbol {
                anchors.centerIn: parent
                visible: toggle.on
                name: "checkmark"
                pointSize: 10
                width: 10
                height: 10
                weight: Font.Bold
                color: "white"
            }
        }
        // Switch.
        OrvoContinuousShape {
            objectName: "switchTrack"
            visible: toggle.switchStyle
            anchors.fill: parent
            radius: height / 2
            fillColor: toggle.on ? toggle.accent : OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(toggle.scheme), 0.16)
            OrvoContinuousShape {
                width: parent.height - 4
                height: width
                radius: width / 2
                x: toggle.on ? parent.width - width - 2 : 2
                y: 2
                fillColor: "white"
                strokeColor: OrvoSystemColors.withOpacity("black", 0.12)
                strokeWidth: 0.5
                Behavior on x { enabled: !OrvoEnvironment.reduceMotion; NumberAnimation { duration: 120 } }
            }
        }
    }
    contentItem: PlainText {
        id: label
        leftPadding: toggle.indicator.width + toggle.spacing
        visible: toggle.text.length > 0
        text: toggle.text
        textStyle: OrvoTextStyles.Body
        wrapMode: Text.NoWrap
        verticalAlignment: Text.AlignVCenter
    }
}
