import QtQuick
import Zendrift.Design

OrvoSoftSurface {
    Item {
        implicitWidth: label.implicitWidth + 32
        implicitHeight: label.implicitHeight + 32
        Text {
            id: label
            anchors.centerIn: parent
            text: "软卡片上的内容"
            font: OrvoTextStyles.font(OrvoTextStyles.Body, Font.Normal, OrvoEnvironment.textSize)
            color: OrvoSoftPalette.ink(OrvoEnvironment.colorScheme)
        }
    }
}
