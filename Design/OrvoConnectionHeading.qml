import QtQuick
import Zendrift.Design

// The two-line heading shown with the connection stage, read as one label.
Item {
    id: heading

    property bool connected: false
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property string tagline: connected ? qsTr("iPad 与 Mac，已经连在一起") : qsTr("让 iPad 成为 Mac 的另一块屏幕")
    readonly property string subtitle: connected ? qsTr("Zendrift") : qsTr("Zen, Drift.")

    implicitWidth: Math.max(line1.implicitWidth, line2.implicitWidth)
    implicitHeight: line1.height + 6 + line2.height

    Accessible.role: Accessible.StaticText
    Accessible.name: tagline + ", " + subtitle

    Text {
        id: line1
        objectName: "tagline"
        width: Math.min(implicitWidth, heading.width)
        anchors.horizontalCenter: parent.horizontalCenter
        text: heading.tagline
        font: OrvoTextStyles.font(OrvoTextStyles.Title, Font.DemiBold, OrvoEnvironment.textSize)
        color: OrvoSoftPalette.ink(heading.scheme)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
    Text {
        id: line2
        objectName: "subtitle"
        y: line1.height + 6
        width: Math.min(implicitWidth, heading.width)
        anchors.horizontalCenter: parent.horizontalCenter
        text: heading.subtitle
        font: OrvoTextStyles.font(OrvoTextStyles.Title3, Font.Medium, OrvoEnvironment.textSize)
        // The secondary style of the ink.
        color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(heading.scheme), 0.6)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
