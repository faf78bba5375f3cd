import QtQuick
import QtQuick.Layouts
import Zendrift.Design

// A label row that shows or hides its content, collapsed at first. The row is one button: a click
// anywhere in it, Space or Return toggles it. The content lies `spacing` below the row.
Item {
    id: group

    property string title
    // Items beside the title (icons, a trailing text); placed after it in the row.
    property alias labelData: labelRow.data
    default property alias contentData: content.data
    property bool expanded: false
    property real spacing: 8
    // The title's text style and colour.
    property int titleStyle: OrvoTextStyles.Body
    property bool titleSecondary: false
    readonly property int scheme: OrvoEnvironment.colorScheme

    implicitWidth: Math.max(header.implicitWidth, content.visible ? content.implicitWidth : 0)
    implicitHeight: header.implicitHeight + (expanded ? spacing + content.implicitHeight : 0)

    Item {
        id: header
        objectName: "disclosureHeader"
        width: parent.width
        implicitWidth: chevron.width + 6 + labelRow.implicitWidth
        implicitHeight: Math.max(chevron.height, labelRow.implicitHeight)
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: group.title
        Accessible.onPressAction: group.expanded = !group.expanded
        Keys.onSpacePressed: group.expanded = !group.expanded
        Keys.onReturnPressed: group.expanded = !group.expanded

        OrvoSymbol {
            id: chevron
            name: "chevron.right"
            pointSize: OrvoTextStyles.size(OrvoTextStyles.Footnote, OrvoEnvironment.textSize)
            weight: Font.DemiBold
            width: pointSize
            height: pointSize
            color: OrvoSystemColors.secondary(group.scheme)
            anchors.verticalCenter: parent.verticalCenter
            rotation: group.expanded ? 90 : 0
            Behavior on rotation { enabled: !OrvoEnvironment.reduceMotion; NumberAnimation { duration: 150 } }
        }
        RowLayout {
            id: labelRow
            anchors.left: chevron.right
            anchors.leftMargin: 6
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            PlainText {
                objectName: "disclosureTitle"
                text: group.title
                textStyle: group.titleStyle
                secondary: group.titleSecondary
                visible: text.length > 0
                wrapMode: Text.NoWrap
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: group.enabled
            onClicked: group.expanded = !group.expanded
        }
    }
    Item {
        id: content
        objectName: "disclosureContent"
        visible: group.expanded
        y: header.height + group.spacing
        width: parent.width
        // The content's own implicit size: its laid-out width follows this item's, so measuring
        // that would feed the width back into itself.
        implicitWidth: children.length > 0 ? children[0].implicitWidth : 0
        implicitHeight: children.length > 0 ? children[0].implicitHeight : 0
        onChildrenChanged: if (children.length > 0) children[0].width = Qt.binding(() => content.width)
    }
}
