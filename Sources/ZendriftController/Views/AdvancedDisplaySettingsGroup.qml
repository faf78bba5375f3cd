import QtQuick
import Zendrift.Design

// The ratio editor inside the collapsible "高级显示设置"; the host owns whether it is open.
SetupGroupBox {
    id: group

    property var model: null
    property bool isExpanded: false

    onIsExpandedChanged: if (disclosure.expanded !== isExpanded) disclosure.expanded = isExpanded

    DisclosureGroup {
        id: disclosure
        objectName: "advancedDisplayGroup"
        title: qsTr("高级显示设置")
        spacing: 10
        expanded: group.isExpanded
        onExpandedChanged: if (expanded !== group.isExpanded) group.isExpanded = expanded

        SpareDisplayRatioEditor {
            model: group.model
        }
    }
}
