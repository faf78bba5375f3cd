import QtQuick
import QtQuick.Layouts
import Zendrift.Design
import Zendrift.Views

// The paired iPads: the registry's banner with its way out, one row per iPad with its badges and
// the rename and remove actions, the empty text, and removing every iPad with the wireless
// service. Rows, banner and texts come ready-made from `setup`; the dialogs are the controller's.
SetupGroupBox {
    id: section

    // The connection setup's adapter.
    property var setup: null
    readonly property int scheme: OrvoEnvironment.colorScheme
    readonly property bool busy: setup !== null && setup.busy
    readonly property var rows: setup ? setup.pairedDevices : []
    readonly property var banner: setup && setup.pairedDeviceBanner ? setup.pairedDeviceBanner : null
    readonly property string updateError: setup ? setup.wirelessUpdateError : ""
    // The failed removal of every iPad, shown under its button while it is still the setup's notice.
    readonly property bool revocationFailureShown: setup !== null && setup.wirelessRevocationError.length > 0
                                                   && setup.notice === setup.wirelessRevocationError

    // The colour of each badge.
    function badgeColor(badge) {
        switch (badge) {
        case "inUse": return OrvoSystemColors.green(scheme)
        case "unconfirmed": return OrvoSystemColors.orange(scheme)
        case "replacing": return OrvoSoftPalette.blue
        default: return OrvoSystemColors.secondary(scheme)
        }
    }

    title: "已配对的 iPad"

    // Scrolls the page that holds the section, if any, until the item is wholly in view.
    function bringIntoView(item) {
        let page = section.parent
        while (page && (page.contentY === undefined || page.flicking === undefined)) page = page.parent
        if (!page || !item.visible) return
        const top = item.mapToItem(page.contentItem, 0, 0).y
        const margin = 12
        if (top + item.height + margin > page.contentY + page.height)
            page.contentY = Math.min(top + item.height + margin - page.height, page.contentHeight - page.height)
        else if (top - margin < page.contentY)
            page.contentY = Math.max(0, top - margin)
    }

    PairedDevicesSectionController {
        id: dialogs
        setup: section.setup
    }

    ColumnLayout {
        spacing: 10

        // 1. The banner.
        ColumnLayout {
            objectName: "banner"
            visible: section.banner !== null
            Layout.fillWidth: true
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                OrvoSymbol {
                    name: "exclamationmark.triangle"
                    pointSize: 14
                    Layout.preferredWidth: 14
                    Layout.preferredHeight: 14
                    Layout.alignment: Qt.AlignTop
                    color: OrvoSystemColors.orange(section.scheme)
                }
                PlainText {
                    objectName: "bannerMessage"
                    Layout.fillWidth: true
                    text: section.banner ? section.banner.message : ""
                    textStyle: OrvoTextStyles.Callout
                    color: OrvoSystemColors.orange(section.scheme)
                }
            }
            SetupButton {
                objectName: "rebuildButton"
                visible: section.banner !== null && section.banner.action === "recover"
                text: "重建配对列表…"
                enabled: !section.busy
                onClicked: dialogs.confirmRecovery()
            }
            SetupButton {
                objectName: "updateWirelessButton"
                visible: section.banner !== null && section.banner.action === "updateWireless"
                text: "更新无线服务…"
                enabled: !section.busy
                onClicked: section.setup.updatePairedWirelessService()
            }
            PlainText {
                objectName: "updateError"
                visible: section.banner !== null && section.banner.action === "updateWireless" && section.updateError.length > 0
                Layout.fillWidth: true
                text: section.updateError
                textStyle: OrvoTextStyles.Caption
                secondary: true
            }
        }

        // 2. The list, or its empty text.
        ColumnLayout {
            objectName: "rows"
            visible: section.rows.length > 0
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: section.rows
                delegate: Item {
                    id: row
                    required property var modelData
                    required property int index
                    readonly property bool hasModel: modelData.model !== null && modelData.model !== undefined
                                                     && modelData.model.length > 0
                    objectName: "row" + index
                    Layout.fillWidth: true
                    implicitHeight: rowContent.implicitHeight + 16
                    OrvoContinuousShape {
                        anchors.fill: parent
                        radius: 8
                        fillColor: OrvoSystemColors.withOpacity(OrvoSystemColors.primary(section.scheme), 0.04)
                    }
                    RowLayout {
                        id: rowContent
                        anchors.fill: parent
                        anchors.margins: 8
                        spacing: 10
                        OrvoSymbol {
                            name: "ipad"
                            pointSize: OrvoTextStyles.size(OrvoTextStyles.Title3, OrvoEnvironment.textSize)
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: pointSize
                            Layout.alignment: Qt.AlignTop
                            color: OrvoSoftPalette.blue
                        }
                        ColumnLayout {
                            Layout.alignment: Qt.AlignTop
                            Layout.fillWidth: true
                            spacing: 3
                            Flow {
                                Layout.fillWidth: true
                                spacing: 6
                                PlainText {
                                    objectName: "rowName"
                                    text: row.modelData.name
                                    textStyle: OrvoTextStyles.Callout
                                    weight: Font.Medium
                                    wrapMode: Text.NoWrap
                                }
                                Repeater {
                                    model: row.modelData.badges
                                    delegate: Rectangle {
                                        required property string modelData
                                        required property int index
                                        readonly property color tint: section.badgeColor(modelData)
                                        objectName: "badge" + index
                                        implicitWidth: badgeText.implicitWidth + 12
                                        implicitHeight: badgeText.implicitHeight + 4
                                        width: implicitWidth
                                        height: implicitHeight
                                        radius: height / 2
                                        color: OrvoSystemColors.withOpacity(tint, 0.14)
                                        PlainText {
                                            id: badgeText
                                            objectName: "badgeText"
                                            anchors.centerIn: parent
                                            text: row.modelData.badgeTexts[parent.index]
                                            textStyle: OrvoTextStyles.Caption2
                                            color: parent.tint
                                            wrapMode: Text.NoWrap
                                        }
                                    }
                                }
                            }
                            PlainText {
                                objectName: "rowModel"
                                visible: row.hasModel
                                Layout.fillWidth: true
                                text: row.hasModel ? row.modelData.model : ""
                                textStyle: OrvoTextStyles.Caption
                                secondary: true
                            }
                            RowLayout {
                                spacing: 10
                                PlainText {
                                    objectName: "rowAdded"
                                    text: row.modelData.addedText
                                    textStyle: OrvoTextStyles.Caption
                                    secondary: true
                                    wrapMode: Text.NoWrap
                                }
                                PlainText {
                                    objectName: "rowSeen"
                                    text: row.modelData.lastSeenText
                                    textStyle: OrvoTextStyles.Caption
                                    secondary: true
                                    wrapMode: Text.NoWrap
                                }
                            }
                        }
                        Item { Layout.preferredWidth: 8 }
                        SetupButton {
                            objectName: "renameButton"
                            Layout.alignment: Qt.AlignTop
                            small: true
                            textStyle: OrvoTextStyles.Caption
                            text: "改名"
                            enabled: !section.busy
                            onClicked: dialogs.presentRename(row.modelData)
                        }
                        SetupButton {
                            objectName: "removeButton"
                            Layout.alignment: Qt.AlignTop
                            small: true
                            destructive: true
                            textStyle: OrvoTextStyles.Caption
                            text: "移除"
                            enabled: !section.busy
                            onClicked: dialogs.confirmRemoval(row.modelData)
                        }
                    }
                }
            }
        }
        PlainText {
            objectName: "emptyText"
            visible: section.rows.length === 0 && section.setup !== null && section.setup.pairedDeviceEmptyMessage !== null
                     && section.setup.pairedDeviceEmptyMessage !== undefined
            Layout.fillWidth: true
            text: visible ? section.setup.pairedDeviceEmptyMessage : ""
            textStyle: OrvoTextStyles.Callout
            secondary: true
        }

        // 3. Removing every iPad with the wireless service.
        ColumnLayout {
            objectName: "removeAllBlock"
            visible: section.setup !== null && (section.setup.wirelessRunning || section.setup.pairingExists)
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                objectName: "removeAllDivider"
                visible: section.rows.length > 0 || section.banner !== null
                Layout.fillWidth: true
                implicitHeight: 1
                color: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(section.scheme), 0.12)
            }
            SetupButton {
                objectName: "removeAllButton"
                destructive: true
                textStyle: OrvoTextStyles.Callout
                text: "移除所有 iPad 并停止无线服务"
                helpTip: "所有 iPad 都需要重新扫码；USB 视频连接也会失效"
                // Always enabled: the operation itself waits for nothing and does nothing while busy.
                onClicked: section.setup.revokeWireless()
            }
            // Its failure where the button was pressed, in orange: the page's notice is far below.
            RowLayout {
                id: revocationFailure
                objectName: "removeAllFailureRow"
                visible: section.revocationFailureShown
                Layout.fillWidth: true
                spacing: 6
                onVisibleChanged: if (visible) Qt.callLater(section.bringIntoView, revocationFailure)
                OrvoSymbol {
                    name: "exclamationmark.triangle"
                    pointSize: OrvoTextStyles.size(OrvoTextStyles.Callout, OrvoEnvironment.textSize)
                    Layout.preferredWidth: pointSize
                    Layout.preferredHeight: pointSize
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 1
                    color: OrvoSystemColors.orange(section.scheme)
                }
                PlainText {
                    objectName: "removeAllFailure"
                    Layout.fillWidth: true
                    text: section.revocationFailureShown ? section.setup.wirelessRevocationError : ""
                    textStyle: OrvoTextStyles.Callout
                    color: OrvoSystemColors.orange(section.scheme)
                }
            }
        }
    }
}
