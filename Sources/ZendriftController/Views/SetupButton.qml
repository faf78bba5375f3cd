import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// The setup pages' button: regular or small, plain or prominent (filled with the accent), with an
// optional symbol before its title.
T.Button {
    id: control

    property bool prominent: false
    property bool small: false
    property bool large: false
    // A destructive action: its title in red.
    property bool destructive: false
    property string symbol: ""
    // Shown while the pointer rests on the button; also its description for assistive technologies.
    property string helpTip: ""
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color accent: OrvoSoftPalette.blue

    leftPadding: small ? 8 : 14
    rightPadding: leftPadding
    // About the desktop's push buttons: some 22 points high at the regular size, 18 at the small.
    topPadding: large ? 10 : (small ? 2 : 3)
    bottomPadding: topPadding
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    // The title's text style; by the size unless given.
    property int textStyle: small ? OrvoTextStyles.Footnote : (large ? OrvoTextStyles.Headline : OrvoTextStyles.Callout)
    font: OrvoTextStyles.font(textStyle, Font.Medium, OrvoEnvironment.textSize)
    opacity: enabled ? (down ? 0.8 : 1) : 0.45
    Accessible.name: text
    Accessible.description: helpTip
    hoverEnabled: true

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            OrvoSymbol {
                visible: control.symbol.length > 0
                name: control.symbol
                pointSize: control.font.pixelSize
                width: visible ? pointSize : 0
                height: pointSize
                weight: Font.Medium
                color: label.color
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainText {
                id: label
                text: control.text
                font: control.font
                wrapMode: Text.NoWrap
                color: control.prominent ? "white"
                     : (control.destructive ? OrvoSystemColors.red(control.scheme) : OrvoSystemColors.primary(control.scheme))
            }
        }
    }
    // Whether the pointer is over the button as the window delivers it now: a modal alert or
    // sheet that opens over the button ends it, where the button's own `hovered` stays set.
    HoverHandler { id: pointer }
    T.ToolTip {
        objectName: "helpTip"
        visible: control.helpTip.length > 0 && pointer.hovered
        delay: 600
        y: -height - 4
        padding: 6
        contentItem: PlainText {
            text: control.helpTip
            textStyle: OrvoTextStyles.Caption
            wrapMode: Text.NoWrap
        }
        background: OrvoContinuousShape {
            radius: 5
            fillColor: OrvoSoftPalette.surface(control.scheme)
            strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(control.scheme), 0.2)
            strokeWidth: 1
        }
    }

    background: OrvoContinuousShape {
        radius: control.large ? 10 : 6
        fillColor: control.prominent ? control.accent : OrvoSoftPalette.surface(control.scheme)
        strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(control.scheme), control.prominent ? 0 : 0.18)
        strokeWidth: 1
    }
}
