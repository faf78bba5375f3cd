import QtQuick
import Zendrift.Design
import Zendrift.Views

// The shell colour the dashboard draws with, kept in its user default: a pick is stored at once
// and is no part of the configuration, so the sheet's done and cancel leave it as picked.
SetupGroupBox {
    id: group

    title: qsTr("外观颜色")
    Accessible.name: title

    OrvoColorPicker {
        objectName: "colorPicker"
        selection: ShellColorSetting.shellColorName
        onPicked: (rawValue) => ShellColorSetting.shellColorName = rawValue
    }
}
