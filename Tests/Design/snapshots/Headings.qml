import QtQuick
import Zendrift.Design

Column {
    spacing: 32
    OrvoConnectionHeading { connected: false; anchors.horizontalCenter: parent.horizontalCenter }
    OrvoConnectionHeading { connected: true; anchors.horizontalCenter: parent.horizontalCenter }
}
