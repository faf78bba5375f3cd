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
    property string symbol: ""
    // Shown while the pointer rests on the button, and read out as its description.
    property string toolTip: ""
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color accent: OrvoSoftPalette.blue

    leftPadding: small ? 8 : 14
    rightPadding: leftPadding
    topPadding: large ? 10 : (small ? 3 : 5)
    bottomPadding: topPadding
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    font: OrvoTextStyles.font(small ? OrvoTextStyles.Footnote : (large ? OrvoTextStyles.Headline : OrvoTextStyles.Callout),
                              Font.Medium, OrvoEnvironment.textSize)
    opacity: enabled ? (down ? 0.8 : 1) : 0.45
    Accessible.name: text
    Accessible.description: toolTip
    hoverEnabled: toolTip.length > 0

    T.ToolTip {
        objectName: "toolTip"
        parent: control
        visible: control.toolTip.length > 0 && control.hovered
        delay: 600
        y: control.height + 4
        padding: 6
        contentItem: PlainText {
            text: control.toolTip
            textStyle: OrvoTextStyles.Caption
            wrapMode: Text.NoWrap
        }
        background: OrvoContinuousShape {
            radius: 5
            fillColor: OrvoSoftPalette.surface(control.scheme)
            strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(control.scheme), 0.18)
            strokeWidth: 1
        }
    }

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
                color: control.prominent ? "white" : OrvoSystemColors.primary(control.scheme)
            }
        }
    }
    background: OrvoContinuousShape {
        radius: control.large ? 10 : 6
        fillColor: control.prominent ? control.accent : OrvoSoftPalette.surface(control.scheme)
        strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(control.scheme), control.prominent ? 0 : 0.18)
        strokeWidth: 1
    }
}
