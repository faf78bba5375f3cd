import QtQuick
import Zendrift.Design

// A text that is always plain: outside texts (iPad names, reasons, errors, notices, the host
// name) never turn into markup, links or images. Set in one of the platform's text styles.
Text {
    id: plain

    property int textStyle: OrvoTextStyles.Body
    // The style's own weight unless given.
    property int weight: OrvoTextStyles.weight(textStyle)
    property bool secondary: false
    readonly property int scheme: OrvoEnvironment.colorScheme

    textFormat: Text.PlainText
    font: OrvoTextStyles.font(textStyle, weight, OrvoEnvironment.textSize)
    color: secondary ? OrvoSystemColors.secondary(scheme) : OrvoSystemColors.primary(scheme)
    wrapMode: Text.Wrap
    // A screen reader reads what it shows.
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
