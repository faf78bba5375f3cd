import QtQuick
import Zendrift.Design

// Too narrow for the options side by side.
OrvoColorPicker {
    width: 120
    selection: "orange"
}
