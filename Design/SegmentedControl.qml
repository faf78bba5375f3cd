import QtQuick
import Zendrift.Design

// A row of mutually exclusive segments in one rounded track; the chosen one is raised on the
// surface colour. Arrow keys move the choice. `model` is a list of titles.
Item {
    id: control

    property var model: []
    property int currentIndex: 0
    property orvoShellColor accent: OrvoShellColor.blue
    readonly property int scheme: OrvoEnvironment.colorScheme
    signal activated(int index)

    implicitWidth: row.implicitWidth + 4
    implicitHeight: Math.max(28, row.implicitHeight + 4)
    activeFocusOnTab: true
    Accessible.role: Accessible.PageTabList

    function choose(index) {
        if (index < 0 || index >= model.length || index === currentIndex) return
        currentIndex = index
        activated(index)
    }
    Keys.onLeftPressed: choose(currentIndex - 1)
    Keys.onRightPressed: choose(currentIndex + 1)

    OrvoContinuousShape {
        anchors.fill: parent
        radius: 8
        fillColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(control.scheme), 0.08)
    }
    Row {
        id: row
        x: 2
        y: 2
        height: parent.height - 4
        Repeater {
            model: control.model
            delegate: Item {
                required property int index
                required property var modelData
                readonly property bool chosen: index === control.currentIndex
                objectName: "segment" + index
                width: Math.max(label.implicitWidth + 24, (control.width - 4) / Math.max(1, control.model.length))
                height: row.height
                Accessible.role: Accessible.PageTab
                Accessible.name: label.text
                Accessible.checked: chosen
                Accessible.onPressAction: control.choose(index)

                OrvoContinuousShape {
                    anchors.fill: parent
                    visible: parent.chosen
                    radius: 6
                    fillColor: OrvoSoftPalette.surface(control.scheme)
                    strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(control.scheme), 0.12)
                    strokeWidth: 1
                }
                PlainText {
                    id: label
                    anchors.centerIn: parent
                    text: String(parent.modelData)
                    textStyle: OrvoTextStyles.Callout
                    weight: parent.chosen ? Font.DemiBold : Font.Normal
                    wrapMode: Text.NoWrap
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: control.enabled
                    onClicked: control.choose(parent.index)
                }
            }
        }
    }
}
