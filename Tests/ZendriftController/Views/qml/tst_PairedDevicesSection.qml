import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The paired iPads section and the wireless update notice over fixture models: the banner for
// each action, rows with and without a model line, badges in row order with their texts and
// colours, the empty text, the remove-all block and its divider, and what waits while busy.
TestCase {
    id: testCase
    name: "PairedDevicesSection"
    width: 600
    height: 800
    when: windowShown
    visible: true

    Component { id: sectionView; PairedDevicesSection { width: 560 } }
    Component { id: noticeView; WirelessUpdateNotice { width: 560 } }

    readonly property var studyIPad: ({deviceID: "A", name: "书房 iPad", model: "iPad Pro 11 英寸", addedText: "添加于 2026-12-01 09:30",
                                       lastSeenText: "上次连接 2026-12-15 08:00", badges: ["inUse", "unconfirmed", "replacing", "legacy"]})
    readonly property var bareIPad: ({deviceID: "B", name: "<i>客厅</i>", model: "", addedText: "添加于 2026-11-02 10:00",
                                      lastSeenText: "尚未连接", badges: []})

    function make(component, state) {
        return createTemporaryObject(component, testCase, {setup: ModelFixtures.connectionSetup(state)})
    }
    function shown(view, name) {
        const item = findChild(view, name)
        verify(item, name)
        return item.visible
    }
    function cleanup() { OrvoEnvironment.reset() }

    function test_theBannerOffersItsWayOut_data() {
        return [
            {tag: "update", action: "updateWireless", error: "", rebuild: false, update: true, errorLine: false},
            {tag: "update that failed", action: "updateWireless", error: "已取消系统授权，服务设置未完成。",
             rebuild: false, update: true, errorLine: true},
            {tag: "rebuild", action: "recover", error: "已取消系统授权，服务设置未完成。", rebuild: true, update: false,
             errorLine: false},
            {tag: "only a warning", action: "", error: "", rebuild: false, update: false, errorLine: false},
        ]
    }
    function test_theBannerOffersItsWayOut(data) {
        const view = make(sectionView, {pairedDeviceBanner: {message: "已配对 iPad 列表丢失。", action: data.action},
                                        wirelessUpdateError: data.error})
        verify(shown(view, "banner"))
        compare(findChild(view, "bannerMessage").text, "已配对 iPad 列表丢失。")
        compare(shown(view, "rebuildButton"), data.rebuild)
        compare(shown(view, "updateWirelessButton"), data.update)
        compare(shown(view, "updateError"), data.errorLine)
        if (data.errorLine) compare(findChild(view, "updateError").text, data.error)
        ModelFixtures.update(view.setup, {pairedDeviceBanner: {}})
        verify(!shown(view, "banner"))
    }

    function test_rowsShowTheirLinesAndBadgesInOrder() {
        const view = make(sectionView, {pairedDevices: [studyIPad, bareIPad]})
        verify(shown(view, "rows"))
        verify(!shown(view, "emptyText"))
        const first = findChild(view, "row0"), second = findChild(view, "row1")
        compare(findChild(first, "rowName").text, "书房 iPad")
        verify(findChild(first, "rowModel").visible)
        compare(findChild(first, "rowModel").text, "iPad Pro 11 英寸")
        compare(findChild(first, "rowAdded").text, "添加于 2026-12-01 09:30")
        compare(findChild(first, "rowSeen").text, "上次连接 2026-12-15 08:00")
        const scheme = OrvoEnvironment.colorScheme
        const expected = [["正在使用", OrvoSystemColors.green(scheme)], ["未确认", OrvoSystemColors.orange(scheme)],
                          ["替换中", OrvoSoftPalette.blue], ["升级前添加", OrvoSystemColors.secondary(scheme)]]
        for (let i = 0; i < expected.length; ++i) {
            const text = findChild(findChild(first, "badge" + i), "badgeText")
            compare(text.text, expected[i][0], "badge " + i)
            verify(Qt.colorEqual(text.color, expected[i][1]), "badge " + i + " colour")
        }
        // Shown in the row's order, after the name.
        for (let i = 1; i < expected.length; ++i)
            verify(findChild(first, "badge" + i).x > findChild(first, "badge" + (i - 1)).x)
        verify(findChild(first, "badge0").x > findChild(first, "rowName").x)

        compare(findChild(second, "rowName").text, "<i>客厅</i>")
        compare(findChild(second, "rowName").textFormat, Text.PlainText)
        verify(!findChild(second, "rowModel").visible, "an empty model leaves two lines")
        verify(!findChild(second, "badge0"))
    }

    function test_theEmptyTextShowsOnlyWhenGiven() {
        const view = make(sectionView, {pairedDevices: [], pairedDeviceEmptyMessage: null})
        verify(!shown(view, "emptyText"))
        verify(!shown(view, "rows"))
        ModelFixtures.update(view.setup, {pairedDeviceEmptyMessage: "还没有已配对的 iPad"})
        verify(shown(view, "emptyText"))
        compare(findChild(view, "emptyText").text, "还没有已配对的 iPad")
        ModelFixtures.update(view.setup, {pairedDevices: [bareIPad]})
        verify(!shown(view, "emptyText"), "rows take its place")
    }

    function test_theRemoveAllBlockAndItsDivider_data() {
        return [
            {tag: "neither pairing nor service", state: {}, block: false, divider: false},
            {tag: "service alone", state: {wirelessRunning: true}, block: true, divider: false},
            {tag: "pairing with rows", state: {pairingExists: true, pairedDevices: [bareIPad]}, block: true, divider: true},
            {tag: "service with a banner", state: {wirelessRunning: true, pairedDeviceBanner: {message: "已配对 iPad 列表丢失。",
                                                                                         action: "recover"}},
             block: true, divider: true},
        ]
    }
    function test_theRemoveAllBlockAndItsDivider(data) {
        const view = make(sectionView, data.state)
        compare(shown(view, "removeAllBlock"), data.block)
        if (data.block) compare(findChild(view, "removeAllDivider").visible, data.divider)
        compare(findChild(view, "removeAllButton").helpTip, "所有 iPad 都需要重新扫码；USB 视频连接也会失效")
    }

    function test_whileBusyOnlyRemoveAllResponds() {
        const view = make(sectionView, {busy: true, wirelessRunning: true, pairedDevices: [studyIPad],
                                        pairedDeviceBanner: {message: "请先更新无线服务。", action: "updateWireless"}})
        for (const name of ["renameButton", "removeButton", "updateWirelessButton"])
            verify(!findChild(view, name).enabled, name)
        verify(findChild(view, "removeAllButton").enabled)
        ModelFixtures.update(view.setup, {pairedDeviceBanner: {message: "已配对 iPad 列表丢失。", action: "recover"}})
        verify(!findChild(view, "rebuildButton").enabled)
        ModelFixtures.update(view.setup, {busy: false})
        for (const name of ["renameButton", "removeButton", "rebuildButton", "removeAllButton"])
            verify(findChild(view, name).enabled, name)
    }

    function test_theNoticeTakesNoSpaceUntilAnUpdateIsNeeded() {
        const view = make(noticeView, {})
        verify(!view.visible)
        compare(view.implicitHeight, 0)
        ModelFixtures.update(view.setup, {wirelessUpdateNeeded: true})
        verify(view.visible)
        verify(view.implicitHeight > 0)
        verify(findChild(view, "updateButton").enabled)
        verify(!shown(view, "failureLine"), "no failure, no fourth line")
        ModelFixtures.update(view.setup, {busy: true})
        verify(!findChild(view, "updateButton").enabled)
        ModelFixtures.update(view.setup, {busy: false, wirelessUpdateError: "服务未能安装或启动。请重新检查；修复已有服务失败时会尝试恢复原安装。"})
        verify(shown(view, "failureLine"))
        compare(findChild(view, "failureLine").text, "服务未能安装或启动。请重新检查；修复已有服务失败时会尝试恢复原安装。")
    }
}
