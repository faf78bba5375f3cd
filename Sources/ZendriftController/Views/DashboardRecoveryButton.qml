import QtQuick
import QtQuick.Controls
import Zendrift.Design

// One recovery button of the dashboard: the shortcut's title with its symbol and, under it, the
// key hint; the note is its help tip.
OrvoSoftButton {
    id: button

    // {shortcut, title, keyHint, icon, note, enabled} from the dashboard's rules.
    property var entry: ({})
    readonly property color secondary: OrvoSystemColors.secondary(scheme)

    objectName: "recoveryButton-" + (entry.shortcut || "")
    enabled: entry.enabled === true
    text: entry.title || ""
    leftPadding: 8
    rightPadding: 8
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true
    ToolTip.visible: hovered && (entry.note || "").length > 0
    ToolTip.text: entry.note || ""
    ToolTip.delay: 600

    contentItem: Column {
        spacing: 6
        Row {
            spacing: 6
            OrvoSymbol {
                name: button.entry.icon || ""
                pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                width: pointSize
                height: pointSize
                weight: Font.Medium
                color: button.ink
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainText {
                text: button.text
                textStyle: OrvoTextStyles.Callout
                weight: Font.Medium
                color: button.ink
                wrapMode: Text.NoWrap
            }
        }
        PlainText {
            objectName: "keyHint"
            text: button.entry.keyHint || ""
            textStyle: OrvoTextStyles.Caption
            secondary: true
            wrapMode: Text.NoWrap
        }
    }
}
