import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The connection setup view over fixture models: which blocks, symbols, texts and controls show,
// and which are disabled, for each state of the model.
TestCase {
    id: testCase
    name: "ConnectionSetupView"
    width: 600
    height: 900
    when: windowShown
    visible: true

    Component { id: setupView; ConnectionSetupView { width: 560 } }

    function make(state) {
        return createTemporaryObject(setupView, testCase, {setup: ModelFixtures.connectionSetup(state)})
    }
    function shown(view, name) {
        const item = findChild(view, name)
        verify(item, name)
        return item.visible
    }
    function cleanup() { OrvoEnvironment.reset() }

    function test_pairingBoxFollowsReadinessAndConfirmation_data() {
        return [
            {tag: "unknown", readiness: "unknown", confirmed: false, block: "pairingUnknownBlock",
             icon: "questionmark.circle", title: "屏幕共享状态未知"},
            {tag: "checking", readiness: "checking", confirmed: false, block: "pairingUnknownBlock",
             icon: "clock", title: "正在检查屏幕共享"},
            {tag: "responsive", readiness: "responsive", confirmed: false, block: "pairingReadyBlock",
             icon: "checkmark.circle.fill", title: "屏幕共享服务有响应"},
            {tag: "unresponsive", readiness: "unresponsive", confirmed: false, block: "pairingUnresponsiveBlock",
             icon: "exclamationmark.circle", title: "未检测到屏幕共享"},
            {tag: "confirmed while unresponsive", readiness: "unresponsive", confirmed: true,
             block: "pairingConfirmedBlock", icon: "exclamationmark.circle", title: "未检测到屏幕共享"},
        ]
    }
    function test_pairingBoxFollowsReadinessAndConfirmation(data) {
        const view = make({sharingReadiness: data.readiness, pairingConfirmed: data.confirmed})
        for (const block of ["pairingConfirmedBlock", "pairingReadyBlock", "pairingUnresponsiveBlock", "pairingUnknownBlock"])
            compare(shown(view, block), block === data.block, block)
        compare(findChild(view, "sharingIcon").name, data.icon)
        compare(findChild(view, "sharingTitle").text, data.title)
        const orange = OrvoSystemColors.orange(OrvoEnvironment.colorScheme)
        compare(Qt.colorEqual(findChild(view, "sharingMessage").color, orange), data.readiness === "unresponsive")
    }

    function test_probeButtonsWaitForTheRunningProbe() {
        const view = make({sharingReadiness: "checking", sharingProbeInFlight: true})
        verify(!findChild(view, "checkConditions").enabled)
        verify(!findChild(view, "sharingRecheck").enabled)
        verify(findChild(view, "sharingSettings").enabled)
        ModelFixtures.update(view.setup, {sharingProbeInFlight: false})
        verify(findChild(view, "checkConditions").enabled)
    }

    function test_pairingButtonNamesTheCode() {
        const view = make({sharingReadiness: "responsive"})
        compare(findChild(view, "pairingButton").text, "生成配对码")
        ModelFixtures.update(view.setup, {wirelessRunning: true})
        compare(findChild(view, "pairingButton").text, "显示配对码")
    }

    function test_whileBusyNothingRespondsAndProgressShows() {
        const view = make({sharingReadiness: "responsive", wirelessRunning: true, busy: true})
        verify(!findChild(view, "setupColumn").enabled)
        for (const name of ["pairingButton", "sharingSettings", "changeAccount", "videoToggle", "pairedDevicesSection"])
            verify(!findChild(view, name).enabled, name)
        verify(shown(view, "busyRow"))
        ModelFixtures.update(view.setup, {busy: false})
        verify(findChild(view, "pairingButton").enabled)
        verify(!shown(view, "busyRow"))
    }

    function test_sectionVideoUsbAndHints() {
        const view = make({sharingReadiness: "unknown"})
        verify(!shown(view, "pairedDevicesSection"))
        ModelFixtures.update(view.setup, {wirelessRunning: true})
        verify(shown(view, "pairedDevicesSection"), "the section shows once the wireless job runs")
        compare(findChild(view, "videoToggle").text, "开启")
        verify(shown(view, "videoNotice"))
        ModelFixtures.update(view.setup, {videoRunning: true})
        compare(findChild(view, "videoToggle").text, "停止")
        verify(!shown(view, "videoNotice"))

        findChild(view, "usbGroup").expanded = true
        verify(!shown(view, "enableUSB"), "absent while no device is listed")
        ModelFixtures.update(view.setup, {usbDevices: [{id: "00008103-000A1B2C3D4E", deviceID: 3},
                                                       {id: "00008103-000F9E8D7C6B", deviceID: 4}]})
        verify(shown(view, "enableUSB"))
        verify(!findChild(view, "enableUSB").enabled, "disabled while none is ticked")
        waitForItemPolished(findChild(view, "setupColumn"))
        mouseClick(findChild(view, "usbRow1"))
        compare(view.setup.selectedUSB, "00008103-000F9E8D7C6B")
        verify(findChild(view, "enableUSB").enabled)
        compare(findChild(findChild(view, "usbRow1"), "usbTick").name, "checkmark.circle.fill")
        compare(findChild(findChild(view, "usbRow0"), "usbTick").name, "circle")

        verify(!shown(view, "unlockHint"))
        ModelFixtures.update(view.setup, {fileVaultNote: "FileVault 已开启"})
        verify(shown(view, "unlockHint"))
        verify(!shown(view, "noticeRow"))
    }

    function test_repairNeedsTheWirelessJobAndAResponsiveServer() {
        const view = make({sharingReadiness: "unresponsive"})
        findChild(view, "helpGroup").expanded = true
        verify(!shown(view, "repairWireless"))
        ModelFixtures.update(view.setup, {wirelessRunning: true})
        verify(shown(view, "repairWireless"))
        verify(!findChild(view, "repairWireless").enabled)
        ModelFixtures.update(view.setup, {sharingReadiness: "responsive"})
        verify(findChild(view, "repairWireless").enabled)
    }

    function test_accountAndNoticeAreShownAsTyped() {
        const text = "<b>张三</b> & <img src='x'>"
        const view = make({account: text, notice: text})
        compare(findChild(view, "accountLabel").text, text)
        compare(findChild(view, "accountLabel").textFormat, Text.PlainText)
        verify(shown(view, "noticeRow"))
        compare(findChild(view, "notice").text, text)
        compare(findChild(view, "notice").textFormat, Text.PlainText)
        mouseClick(findChild(view, "changeAccount"))
        const field = findChild(view, "accountField")
        verify(field.visible)
        field.forceActiveFocus()
        field.selectAll()
        for (const c of "lisi") keyClick(c)
        compare(view.setup.account, "lisi", "every edit reaches the model")
    }
}
