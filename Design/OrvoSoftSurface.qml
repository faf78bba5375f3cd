import QtQuick
import Zendrift.Design

// Turns its child item into a soft card: the surface colour in a rounded rectangle of radius 24
// behind it, a hair-line ink border on top. It adds no padding; the child fills the card. Objects
// that are no items (models, components) may stand beside it.
Item {
    id: surface

    default property alias contentData: holder.data
    readonly property Item content: holder.children.length > 0 ? holder.children[0] : null
    readonly property int scheme: OrvoEnvironment.colorScheme

    implicitWidth: content ? content.implicitWidth : 0
    implicitHeight: content ? content.implicitHeight : 0

    onContentChanged: {
        if (content) content.anchors.fill = holder
    }

    OrvoContinuousShape {
        anchors.fill: parent
        radius: 24
        fillColor: OrvoSoftPalette.surface(surface.scheme)
    }
    Item {
        id: holder
        anchors.fill: parent
    }
    OrvoContinuousShape {
        anchors.fill: parent
        radius: 24
        strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(surface.scheme), 0.1)
        strokeWidth: 1
    }
}
