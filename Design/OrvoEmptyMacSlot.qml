import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// Where a Mac would stand when there is none yet: a dashed card with a laptop and a QR-code badge.
// A tap anywhere inside its rounded rectangle runs the action once.
T.AbstractButton {
    id: slot

    property orvoShellColor accent: OrvoShellColor.blue
    // The slot's action (the button's own "action" is taken by Qt).
    property var tapAction: null

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color symbolColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(scheme), 0.72)

    implicitWidth: 196
    implicitHeight: 150
    containmentMask: card

    onClicked: if (tapAction) tapAction()

    Accessible.role: Accessible.Button
    Accessible.name: qsTr("扫码添加 Mac")
    Accessible.description: qsTr("打开相机扫描 Mac 助手上的配对码")

    background: Item {
        OrvoContinuousShape {
            id: card
            objectName: "card"
            anchors.fill: parent
            radius: 24
            fillColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.surface(slot.scheme), 0.55)
        }
        OrvoContinuousShape {
            objectName: "border"
            anchors.fill: parent
            radius: 24
            strokeColor: OrvoSystemColors.withOpacity(slot.accent.color, 0.7)
            strokeWidth: 2
            dashPattern: [9, 7]
        }
    }

    contentItem: Item {
        // The laptop, with the badge at its bottom-trailing corner moved 8 right and 8 down.
        Item {
            anchors.centerIn: parent
            width: laptop.width
            height: laptop.height

            OrvoSymbol {
                id: laptop
                objectName: "laptopSymbol"
                width: implicitWidth
                height: implicitHeight
                name: "laptopcomputer"
                pointSize: 64
                weight: Font.Thin  // ultra-light, the lightest stroke
                color: slot.symbolColor
            }
            OrvoContinuousShape {
                objectName: "badge"
                width: badgeSymbol.width + 16
                height: badgeSymbol.height + 16
                x: laptop.width - width + 8
                y: laptop.height - height + 8
                radius: width / 2
                fillColor: OrvoSoftPalette.surface(slot.scheme)

                OrvoSymbol {
                    id: badgeSymbol
                    x: 8
                    y: 8
                    width: implicitWidth
                    height: implicitHeight
                    name: "qrcode.viewfinder"
                    pointSize: 24
                    weight: Font.Light
                    color: slot.symbolColor
                }
            }
        }
    }
}
