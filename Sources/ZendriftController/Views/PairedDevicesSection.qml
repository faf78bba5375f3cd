import QtQuick
import Zendrift.Design

// The paired iPads of the connection setup. Until its rows and actions are built it stands as
// its heading and the registry's banner and empty text.
Column {
    id: section

    property var setup: null

    spacing: 6
    PlainText {
        text: "已配对的 iPad"
        weight: Font.DemiBold
        textStyle: OrvoTextStyles.Callout
        width: parent.width
    }
    PlainText {
        objectName: "sectionBanner"
        width: parent.width
        visible: text.length > 0
        text: section.setup && section.setup.pairedDeviceBanner ? section.setup.pairedDeviceBanner.message : ""
        textStyle: OrvoTextStyles.Caption
        color: OrvoSystemColors.orange(OrvoEnvironment.colorScheme)
    }
    PlainText {
        objectName: "sectionEmpty"
        width: parent.width
        visible: text.length > 0
        text: section.setup && section.setup.pairedDeviceEmptyMessage ? section.setup.pairedDeviceEmptyMessage : ""
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }
    Repeater {
        model: section.setup ? section.setup.pairedDevices : []
        delegate: PlainText {
            required property var modelData
            width: section.width
            text: modelData.name
        }
    }
}
