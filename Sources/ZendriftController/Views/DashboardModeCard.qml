import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// One mode card of the dashboard: the mode's symbol and key hint, its title and subtitle on the
// soft surface, outlined while the engine proves its mode. The whole rounded card is the button.
T.Button {
    id: card

    // {mode, title, icon, subtitle, key, outlined, enabled} from the dashboard's rules.
    property var entry: ({})
    property color teal: OrvoSoftPalette.blue
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)

    objectName: "modeCard-" + (entry.mode || "")
    enabled: entry.enabled === true
    implicitWidth: 200
    implicitHeight: Math.max(126, label.implicitHeight + 36)
    opacity: enabled ? (down ? 0.85 : 1) : 0.5
    containmentMask: outline
    Accessible.name: (entry.title || "") + "，" + (entry.subtitle || "")

    background: OrvoSoftSurface {
        Item {}
    }
    contentItem: Item {
        Column {
            id: label
            x: 18
            y: 18
            width: card.width - 36
            spacing: 12
            Item {
                width: parent.width
                height: Math.max(icon.height, key.implicitHeight)
                OrvoSymbol {
                    id: icon
                    objectName: "cardIcon"
                    name: card.entry.icon || ""
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Title2, OrvoEnvironment.textSize)
                    width: pointSize * 1.3
                    height: pointSize
                    color: card.entry.mode === "sleep" ? card.secondary : card.teal
                    anchors.verticalCenter: parent.verticalCenter
                }
                PlainText {
                    id: key
                    text: card.entry.key || ""
                    textStyle: OrvoTextStyles.Caption2
                    secondary: true
                    wrapMode: Text.NoWrap
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            PlainText {
                objectName: "cardTitle"
                width: parent.width
                text: card.entry.title || ""
                textStyle: OrvoTextStyles.Headline
            }
            PlainText {
                objectName: "modeSubtitle"
                width: parent.width
                text: card.entry.subtitle || ""
                textStyle: OrvoTextStyles.Caption
                secondary: true
            }
        }
    }
    OrvoContinuousShape {
        id: outline
        objectName: "cardOutline"
        anchors.fill: parent
        radius: 18
        strokeColor: card.entry.outlined === true ? OrvoSystemColors.withOpacity(card.teal, 0.65) : "transparent"
        strokeWidth: 1.5
    }
}
