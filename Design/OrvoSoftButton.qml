import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// The soft button style as a button: plain on the surface colour, or prominent, filled with the
// accent. A hard lip of the accent shows 3 points under it and goes while it is pressed.
T.Button {
    id: control

    property orvoShellColor accent: OrvoShellColor.blue
    property bool prominent: false
    // Drawn in red: the button destroys something.
    property bool destructive: false
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color ink: OrvoSoftPalette.ink(scheme)

    leftPadding: 18
    rightPadding: 18
    topPadding: 13
    bottomPadding: 13
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(46, implicitContentHeight + topPadding + bottomPadding)
    font: OrvoTextStyles.font(OrvoTextStyles.Body, Font.Medium, OrvoEnvironment.textSize)
    opacity: !enabled ? 0.45 : (down ? 0.85 : 1)
    containmentMask: face

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.prominent ? "white" : (control.destructive ? OrvoSystemColors.red(control.scheme) : control.ink)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }

    background: Item {
        OrvoContinuousShape {
            objectName: "lip"
            width: parent.width
            height: parent.height
            y: control.down ? 0 : 3
            radius: 18
            fillColor: OrvoSystemColors.withOpacity(control.accent.color, control.prominent ? 0.25 : 0.05)
        }
        OrvoContinuousShape {
            id: face
            anchors.fill: parent
            radius: 18
            fillColor: control.prominent ? control.accent.color : OrvoSoftPalette.surface(control.scheme)
        }
        OrvoContinuousShape {
            anchors.fill: parent
            radius: 18
            strokeColor: OrvoSystemColors.withOpacity(control.ink, 0.12)
            strokeWidth: 1
        }
    }
}
