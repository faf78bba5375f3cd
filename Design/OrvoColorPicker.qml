import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// The picker of the shell colour, bound to its raw value: the options side by side when they fit
// the width, else one under another at the leading edge. Every pick writes selection and emits
// picked, also when the option was already selected.
Item {
    id: picker

    property string selection
    signal picked(string rawValue)

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property real spacing: 8
    // Where each option starts along a row and down a column, and the row's ideal width.
    readonly property var rowOffsets: offsets(true)
    readonly property var columnOffsets: offsets(false)
    readonly property real rowWidth: rowOffsets.length > 0 ? rowOffsets[rowOffsets.length - 1] - spacing : 0
    readonly property bool horizontal: rowWidth <= width

    // The start of every option, then the end of the last plus the spacing.
    function offsets(alongRow) {
        const starts = []
        let total = 0
        for (let i = 0; i < options.count; ++i) {
            starts.push(total)
            const option = options.itemAt(i)
            if (option) total += (alongRow ? option.implicitWidth : option.implicitHeight) + spacing
        }
        if (options.count > 0) starts.push(total)
        return starts
    }

    implicitWidth: rowWidth
    implicitHeight: horizontal ? 44 : (columnOffsets.length > 0 ? columnOffsets[columnOffsets.length - 1] - spacing : 0)

    Accessible.role: Accessible.Grouping
    Accessible.name: qsTr("外观颜色")

    Repeater {
        id: options
        model: OrvoShellColor.allCases

        delegate: T.AbstractButton {
            id: option

            required property var modelData
            required property int index
            readonly property bool selected: picker.selection === modelData.rawValue

            objectName: "option-" + modelData.rawValue
            x: picker.horizontal ? picker.rowOffsets[index] || 0 : 0
            y: picker.horizontal ? (picker.height - height) / 2 : picker.columnOffsets[index] || 0
            implicitWidth: swatch.width + 4 + title.implicitWidth
            implicitHeight: Math.max(swatch.height, title.implicitHeight)
            width: implicitWidth
            height: implicitHeight

            onClicked: {
                picker.selection = modelData.rawValue
                picker.picked(modelData.rawValue)
            }

            Accessible.role: Accessible.Button
            Accessible.name: modelData.title
            Accessible.description: selected ? "已选择" : ""

            Item {
                id: swatch
                width: 44
                height: 44
                anchors.verticalCenter: parent.verticalCenter

                OrvoContinuousShape {
                    objectName: "swatch"
                    width: 22
                    height: 22
                    anchors.centerIn: parent
                    radius: 11
                    fillColor: option.modelData.color
                }
                OrvoSymbol {
                    objectName: "checkmark"
                    visible: option.selected
                    anchors.centerIn: parent
                    width: implicitWidth
                    height: implicitHeight
                    name: "checkmark"
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Caption, OrvoEnvironment.textSize)
                    weight: Font.Bold
                    color: "white"
                }
                OrvoContinuousShape {
                    objectName: "ring"
                    anchors.fill: parent
                    anchors.margins: 5
                    radius: 17
                    strokeWidth: 1
                    strokeColor: option.selected
                                 ? OrvoSystemColors.withOpacity(OrvoSystemColors.secondary(picker.scheme), 0.5)
                                 : "transparent"
                }
            }
            Text {
                id: title
                x: swatch.width + 4
                anchors.verticalCenter: parent.verticalCenter
                text: option.modelData.title
                font: OrvoTextStyles.font(OrvoTextStyles.Caption, Font.Normal, OrvoEnvironment.textSize)
                color: OrvoSystemColors.primary(picker.scheme)
            }
        }
    }
}
