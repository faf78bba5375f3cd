import QtQuick
import Zendrift.Design

// The ratio editor in its own box, framed in the accent while the sheet was opened to review it.
SetupGroupBox {
    id: group

    property var model: null
    property bool highlighted: false

    SpareDisplayRatioEditor {
        model: group.model
    }

    OrvoContinuousShape {
        objectName: "highlightFrame"
        anchors.fill: parent
        radius: 8
        strokeWidth: 1.5
        strokeColor: group.highlighted ? OrvoSystemColors.withOpacity(OrvoSoftPalette.blue, 0.7) : "transparent"
        fillColor: "transparent"
        parent: group
    }
}
