import QtQuick
import QtQuick.Templates as T
import Zendrift.Design

// A labelled one-line text field of the setup pages; every edit is reported at once.
T.TextField {
    id: field

    property string label: ""
    readonly property int scheme: OrvoEnvironment.colorScheme

    implicitWidth: 260
    implicitHeight: 26
    leftPadding: 6
    rightPadding: 6
    verticalAlignment: TextInput.AlignVCenter
    placeholderText: label
    placeholderTextColor: OrvoSystemColors.secondary(scheme)
    font: OrvoTextStyles.font(OrvoTextStyles.Body, Font.Normal, OrvoEnvironment.textSize)
    color: OrvoSystemColors.primary(scheme)
    selectionColor: OrvoSystemColors.withOpacity(OrvoSoftPalette.blue, 0.35)
    Accessible.name: label
    background: OrvoContinuousShape {
        radius: 5
        fillColor: OrvoSoftPalette.surface(field.scheme)
        strokeColor: field.activeFocus ? OrvoSoftPalette.blue
                                       : OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(field.scheme), 0.25)
        strokeWidth: field.activeFocus ? 2 : 1
    }
}
