import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The iPad section of the wizard's first step: the header with the search button, the empty
// state, one card per iPad found, the earlier choice that is not listed, and help for when none is
// found. Shown, it searches once; the search ends with the section.
ColumnLayout {
    id: section

    // The app model's adapter.
    property var model: null
    readonly property alias rules: rules
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property color secondary: OrvoSystemColors.secondary(scheme)
    readonly property color accent: OrvoSoftPalette.blue

    spacing: 16

    ChooseDeviceStepRules {
        id: rules
        model: section.model
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        PlainText { text: "选择 iPad"; textStyle: OrvoTextStyles.Headline; wrapMode: Text.NoWrap }
        Item { Layout.fillWidth: true }
        BusyDots { objectName: "searchSpinner"; visible: rules.searching; running: rules.searching }
        SetupButton {
            objectName: "searchButton"
            text: rules.searching ? "正在查找…" : "重新查找"
            enabled: !rules.searching
            onClicked: rules.search()
        }
    }

    ColumnLayout {
        objectName: "emptyState"
        visible: rules.cards.length === 0
        Layout.fillWidth: true
        Layout.topMargin: 30
        Layout.bottomMargin: 30
        spacing: 12
        OrvoSymbol {
            name: "ipad.landscape"
            pointSize: 44
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Layout.alignment: Qt.AlignHCenter
            color: section.secondary
        }
        PlainText {
            objectName: "emptyTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: rules.searching ? "正在查找附近的 iPad" : "未发现 iPad"
            textStyle: OrvoTextStyles.Headline
        }
        PlainText {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "请唤醒并解锁 iPad"
            secondary: true
        }
    }

    Repeater {
        model: rules.cards
        delegate: Item {
            id: card
            required property var modelData
            required property int index
            readonly property bool selected: modelData.selected
            objectName: "card" + index
            Layout.fillWidth: true
            implicitHeight: cardRow.implicitHeight + 32
            enabled: !rules.searching
            Accessible.role: Accessible.Button
            Accessible.name: modelData.name
            Accessible.description: selected ? "已选择" : "未选择"
            Accessible.onPressAction: rules.select(modelData.id)

            OrvoContinuousShape {
                anchors.fill: parent
                radius: 12
                fillColor: card.selected ? OrvoSystemColors.withOpacity(section.accent, 0.08) : "transparent"
                strokeColor: card.selected ? section.accent : OrvoSystemColors.withOpacity("gray", 0.25)
                strokeWidth: 1
            }
            RowLayout {
                id: cardRow
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                OrvoSymbol {
                    name: "ipad.landscape"
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Title2, OrvoEnvironment.textSize)
                    Layout.preferredWidth: pointSize
                    Layout.preferredHeight: pointSize
                    color: OrvoSystemColors.primary(section.scheme)
                }
                PlainText {
                    objectName: "cardName"
                    Layout.fillWidth: true
                    text: card.modelData.name
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                }
                PlainText {
                    objectName: "cardSelected"
                    visible: card.selected
                    text: "已选择"
                    textStyle: OrvoTextStyles.Caption
                    wrapMode: Text.NoWrap
                }
                OrvoSymbol {
                    objectName: "cardTick"
                    name: card.selected ? "checkmark.circle.fill" : "circle"
                    pointSize: 17
                    Layout.preferredWidth: 17
                    Layout.preferredHeight: 17
                    color: card.selected ? section.accent : section.secondary
                }
            }
            MouseArea {
                objectName: "cardArea"
                anchors.fill: parent
                enabled: card.enabled
                onClicked: rules.select(card.modelData.id)
            }
        }
    }

    RowLayout {
        objectName: "lastChoice"
        visible: rules.lastChoice.length > 0
        spacing: 6
        OrvoSymbol { name: "clock"; pointSize: 15; Layout.preferredWidth: 15; Layout.preferredHeight: 15; color: section.secondary }
        PlainText { objectName: "lastChoiceText"; text: rules.lastChoice; secondary: true }
    }

    DisclosureGroup {
        objectName: "notFoundHelp"
        Layout.fillWidth: true
        title: "找不到 iPad？"
        spacing: 8
        ColumnLayout {
            spacing: 8
            Repeater {
                model: [{symbol: "person.crop.circle", text: "两台设备使用同一 Apple 账户"},
                        {symbol: "wifi", text: "开启 Wi-Fi、蓝牙和接力"},
                        {symbol: "cable.connector", text: "USB 连接需先完成信任"}]
                delegate: RowLayout {
                    required property var modelData
                    spacing: 6
                    OrvoSymbol {
                        name: modelData.symbol
                        pointSize: 15
                        Layout.preferredWidth: 15
                        Layout.preferredHeight: 15
                        color: section.secondary
                    }
                    PlainText { text: modelData.text; textStyle: OrvoTextStyles.Callout; secondary: true }
                }
            }
        }
    }
}
