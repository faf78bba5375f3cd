import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// The model's alert on the window: message, informative text, an optional check box, an optional
// one-line text field (260 × 24, holding the focus) and the titled buttons, the first one the
// default. A destructive button (the presenter's optional destructiveButton) is drawn red and is
// never the default: the cancel button is, so one Return never destroys. Return presses the
// default button, Escape answers as the cancel button does. It shows the presenter's alert in
// front and answers through it; it runs no event loop of its own.
T.Popup {
    id: alert

    // The presenter: alertShown, message, informative, buttons, checkBox, textField, cancelButton,
    // answerAlert(button, checked, text).
    property var presenter: null
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property bool hasCheckBox: presenter !== null && presenter.checkBox !== null && presenter.checkBox !== undefined
    readonly property bool hasTextField: presenter !== null && presenter.textField !== null && presenter.textField !== undefined
    readonly property int destructiveButton: presenter !== null && presenter.destructiveButton !== undefined
                                             ? presenter.destructiveButton : -1
    readonly property int defaultButton: destructiveButton >= 0 && presenter.cancelButton >= 0 ? presenter.cancelButton : 0

    function answer(index) {
        if (!presenter || !presenter.alertShown) return
        const checked = box.checked
        const typed = field.text
        presenter.answerAlert(index, checked, typed)
    }

    modal: true
    focus: true
    visible: presenter !== null && presenter.alertShown
    closePolicy: T.Popup.NoAutoClose
    anchors.centerIn: T.Overlay.overlay
    width: 420
    implicitHeight: contentHeight + topPadding + bottomPadding
    padding: 20

    onVisibleChanged: if (visible) reset()
    Connections {
        target: alert.presenter
        function onAlertChanged() { if (alert.visible) alert.reset() }
    }
    function reset() {
        box.checked = false
        field.text = hasTextField ? presenter.textField : ""
        if (hasTextField) {
            field.forceActiveFocus()
            field.selectAll()
        } else {
            content.forceActiveFocus()
        }
    }

    T.Overlay.modal: Rectangle { color: OrvoSystemColors.withOpacity("black", 0.25) }

    background: OrvoContinuousShape {
        radius: 14
        fillColor: OrvoSoftPalette.surface(alert.scheme)
        strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(alert.scheme), 0.15)
        strokeWidth: 1
    }

    contentItem: FocusScope {
        id: content
        implicitHeight: column.implicitHeight
        Keys.onReturnPressed: alert.answer(alert.defaultButton)
        Keys.onEnterPressed: alert.answer(alert.defaultButton)
        Keys.onEscapePressed: alert.answer(alert.presenter ? alert.presenter.cancelButton : -1)

        Column {
            id: column
            width: parent.width
            spacing: 12

            PlainText {
                objectName: "alertMessage"
                width: parent.width
                text: alert.presenter ? alert.presenter.message : ""
                weight: Font.Bold
            }
            PlainText {
                objectName: "alertInformative"
                width: parent.width
                visible: text.length > 0
                text: alert.presenter ? alert.presenter.informative : ""
                textStyle: OrvoTextStyles.Callout
            }
            T.TextField {
                id: field
                objectName: "alertTextField"
                visible: alert.hasTextField
                width: 260
                height: 24
                leftPadding: 6
                rightPadding: 6
                verticalAlignment: TextInput.AlignVCenter
                font: OrvoTextStyles.font(OrvoTextStyles.Body, Font.Normal, OrvoEnvironment.textSize)
                color: OrvoSystemColors.primary(alert.scheme)
                selectionColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.blue, 0.35)
                Keys.onReturnPressed: alert.answer(alert.defaultButton)
                Keys.onEnterPressed: alert.answer(alert.defaultButton)
                Keys.onEscapePressed: alert.answer(alert.presenter ? alert.presenter.cancelButton : -1)
                background: OrvoContinuousShape {
                    radius: 5
                    fillColor: OrvoSoftPalette.background(alert.scheme)
                    strokeColor: field.activeFocus ? OrvoSoftPalette.blue
                                                   : OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(alert.scheme), 0.25)
                    strokeWidth: field.activeFocus ? 2 : 1
                }
            }
            T.CheckBox {
                id: box
                objectName: "alertCheckBox"
                visible: alert.hasCheckBox
                text: alert.hasCheckBox ? alert.presenter.checkBox : ""
                spacing: 8
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: Math.max(implicitContentHeight, implicitIndicatorHeight) + topPadding + bottomPadding
                indicator: OrvoContinuousShape {
                    x: 0
                    y: (box.height - height) / 2
                    width: 16
                    height: 16
                    radius: 4
                    fillColor: box.checked ? OrvoSoftPalette.blue : OrvoSoftPalette.background(alert.scheme)
                    strokeColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(alert.scheme), 0.3)
                    strokeWidth: 1
                    OrvoSymbol {
                        anchors.centerIn: parent
                        visible: box.checked
                        name: "checkmark"
                        pointSize: 10
                        width: 10
                        height: 10
                        weight: Font.Bold
                        color: "white"
                    }
                }
                contentItem: PlainText {
                    leftPadding: box.indicator.width + box.spacing
                    text: box.text
                    textStyle: OrvoTextStyles.Callout
                    wrapMode: Text.NoWrap
                }
            }
            Row {
                objectName: "alertButtons"
                anchors.right: parent.right
                spacing: 8
                layoutDirection: Qt.RightToLeft
                Repeater {
                    model: alert.presenter ? alert.presenter.buttons : []
                    delegate: OrvoSoftButton {
                        required property int index
                        required property string modelData
                        objectName: "alertButton" + index
                        text: modelData
                        prominent: index === alert.defaultButton
                        destructive: index === alert.destructiveButton
                        onClicked: alert.answer(index)
                    }
                }
            }
        }
    }
}
