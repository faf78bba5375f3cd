import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Zendrift.Design

// A pop-up picker of the setup pages and the dashboard: the chosen title on the surface with a
// chevron, the choices in a menu on the surface, both in the current scheme. `model` is a list of
// titles.
T.ComboBox {
    id: picker

    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color ink: OrvoSystemColors.primary(scheme)

    implicitWidth: 190
    implicitHeight: Math.max(26, contentItem.implicitHeight + topPadding + bottomPadding)
    leftPadding: 10
    rightPadding: 10 + chevron.width + 6
    topPadding: 4
    bottomPadding: 4
    font: OrvoTextStyles.font(OrvoTextStyles.Callout, 0, OrvoEnvironment.textSize)
    opacity: enabled ? 1 : 0.45

    contentItem: PlainText {
        objectName: "pickerTitle"
        text: picker.displayText
        font: picker.font
        color: picker.ink
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
    }
    indicator: OrvoSymbol {
        id: chevron
        name: "chevron.right"
        pointSize: OrvoTextStyles.size(OrvoTextStyles.Caption, OrvoEnvironment.textSize)
        width: pointSize
        height: pointSize
        rotation: 90
        weight: Font.DemiBold
        color: OrvoSystemColors.secondary(picker.scheme)
        x: picker.width - width - 10
        y: (picker.height - height) / 2
    }
    background: OrvoContinuousShape {
        radius: 6
        fillColor: OrvoSoftPalette.surface(picker.scheme)
        strokeColor: picker.visualFocus ? OrvoSoftPalette.blue
                                        : OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(picker.scheme), 0.18)
        strokeWidth: 1
    }
    delegate: T.ItemDelegate {
        id: choice
        required property int index
        required property var modelData
        width: ListView.view ? ListView.view.width : implicitWidth
        implicitHeight: label.implicitHeight + 10
        leftPadding: 10
        rightPadding: 10
        highlighted: picker.highlightedIndex === index
        contentItem: PlainText {
            id: label
            text: choice.modelData
            font: picker.font
            color: choice.highlighted ? "white" : picker.ink
            wrapMode: Text.NoWrap
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 4
            color: choice.highlighted ? OrvoSoftPalette.blue : "transparent"
        }
    }
    popup: T.Popup {
        y: picker.height + 2
        width: picker.width
        height: Math.min(contentItem.implicitHeight + topPadding + bottomPadding,
                         picker.Window.height - topMargin - bottomMargin)
        topMargin: 6
        bottomMargin: 6
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: picker.delegateModel
            currentIndex: picker.highlightedIndex
            highlightMoveDuration: 0
        }
        background: OrvoContinuousShape {
            radius: 8
            fillColor: OrvoSoftPalette.surface(picker.scheme)
            strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(picker.scheme), 0.18)
            strokeWidth: 1
        }
    }
}
