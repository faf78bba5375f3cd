import QtQuick
import Zendrift.Design

// A group box of the setup pages: an optional title above a rounded, lightly filled box whose
// content is padded by `padding`.
Item {
    id: box

    property string title: ""
    property real padding: 10
    default property alias contentData: holder.data
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property Item content: holder.children.length > 0 ? holder.children[0] : null

    implicitWidth: (content ? content.implicitWidth : 0) + 2 * padding
    implicitHeight: frame.y + (content ? content.implicitHeight : 0) + 2 * padding

    PlainText {
        id: heading
        visible: box.title.length > 0
        text: box.title
        weight: Font.DemiBold
        textStyle: OrvoTextStyles.Callout
        width: parent.width
    }
    OrvoContinuousShape {
        id: frame
        y: heading.visible ? heading.height + 6 : 0
        width: parent.width
        height: parent.height - y
        radius: 8
        fillColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(box.scheme), 0.04)
        strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(box.scheme), 0.1)
        strokeWidth: 1
    }
    Item {
        id: holder
        x: box.padding
        y: frame.y + box.padding
        width: box.width - 2 * box.padding
        height: box.content ? box.content.implicitHeight : 0
        onChildrenChanged: if (children.length > 0) children[0].width = Qt.binding(() => holder.width)
    }
}
