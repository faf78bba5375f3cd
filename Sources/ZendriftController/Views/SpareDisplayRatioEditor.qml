import QtQuick
import Zendrift.Design
import Zendrift.Views

// The spare display's aspect ratio as two whole-number fields in the locale's format. Nothing is
// checked while typing: a committed whole number goes into the working copy, other text changes
// nothing and the field shows the stored value again. The range is judged when saving.
Column {
    id: editor

    // The app model's adapter.
    property var model: null
    readonly property int scheme: OrvoEnvironment.colorScheme

    spacing: 10

    SpareDisplayRules {
        id: rules
        model: editor.model
    }

    Row {
        spacing: 6
        PlainText {
            text: qsTr("备用屏幕比例")
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
        }
        RatioField {
            objectName: "aspectWidthField"
            label: qsTr("宽")
            shown: editor.model ? rules.formatWhole(editor.model.configuration.aspectWidth) : ""
            onCommitted: (text) => rules.setAspectWidth(text)
            anchors.verticalCenter: parent.verticalCenter
        }
        PlainText {
            text: ":"
            wrapMode: Text.NoWrap
            anchors.verticalCenter: parent.verticalCenter
        }
        RatioField {
            objectName: "aspectHeightField"
            label: qsTr("高")
            shown: editor.model ? rules.formatWhole(editor.model.configuration.aspectHeight) : ""
            onCommitted: (text) => rules.setAspectHeight(text)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    PlainText {
        objectName: "ratioNote"
        width: parent.width
        text: qsTr("开启时自动创建；退出助手后仍会保留，注销后消失。")
        textStyle: OrvoTextStyles.Caption
        secondary: true
    }

    // A field that shows the stored value and hands on what was typed when it is committed.
    component RatioField: SetupTextField {
        property string shown
        signal committed(string text)
        implicitWidth: 55
        horizontalAlignment: TextInput.AlignRight
        text: shown
        onShownChanged: text = shown
        onEditingFinished: {
            committed(text)
            // Shows what the working copy holds, also after text that was no whole number.
            text = shown
        }
    }
}
