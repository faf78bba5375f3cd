import QtQuick
import Zendrift.Design

// The glyph at progress 0, contact, full rings overlapping, cross-fading and joined.
Grid {
    columns: 3
    spacing: 12
    Repeater {
        model: [0, 0.4821, 0.6, 0.75, 0.85, 1]
        Column {
            required property var modelData
            required property int index
            spacing: 4
            OrvoR7ConnectionGlyph {
                width: 270
                height: 130
                progress: parent.modelData
                accent: OrvoShellColor.allCases[parent.index % 3]
            }
            Text {
                text: "progress " + parent.modelData
                color: OrvoSoftPalette.ink(OrvoEnvironment.colorScheme)
            }
        }
    }
}
