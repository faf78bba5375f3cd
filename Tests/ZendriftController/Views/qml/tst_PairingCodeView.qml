import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The pairing code view over fixture models: the state block for each combination of the code's
// flags, the code image and its size limits, the countdown against the fixture clock, and the
// bottom button (and Escape) ending the code.
TestCase {
    id: testCase
    name: "PairingCodeView"
    width: 440
    height: 700
    when: windowShown
    visible: true

    Component { id: codeView; PairingCodeView { width: 440; height: 700 } }

    readonly property var ticket: ({macName: "书房的 Mac mini", expiresIn: 600})

    function make(state) {
        return createTemporaryObject(codeView, testCase, {setup: ModelFixtures.connectionSetup(state)})
    }
    function shown(view, name) {
        const item = findChild(view, name)
        verify(item, name)
        return item.visible
    }
    function cleanup() { OrvoEnvironment.reset() }

    function test_theFirstStateThatHoldsShows_data() {
        const rows = []
        // Every combination of the three flags: confirmed wins, then expired, then consumed.
        for (let bits = 0; bits < 8; ++bits) {
            const confirmed = (bits & 1) !== 0, expired = (bits & 2) !== 0, consumed = (bits & 4) !== 0
            const block = confirmed ? "confirmedBlock" : expired ? "expiredBlock" : consumed ? "consumedBlock" : "offeredHint"
            rows.push({tag: "confirmed " + confirmed + ", expired " + expired + ", consumed " + consumed,
                       confirmed: confirmed, expired: expired, consumed: consumed, block: block})
        }
        return rows
    }
    function test_theFirstStateThatHoldsShows(data) {
        const view = make({qrImage: true, invitation: ticket, pairingConfirmed: data.confirmed,
                           pairingExpired: data.expired, pairingConsumed: data.consumed})
        for (const block of ["confirmedBlock", "expiredBlock", "consumedBlock", "offeredHint"])
            compare(shown(view, block), block === data.block, block)
        const symbols = {confirmedBlock: "checkmark.circle.fill", expiredBlock: "clock.badge.exclamationmark",
                         consumedBlock: "ipad"}
        if (data.block !== "offeredHint")
            compare(findChild(findChild(view, data.block), "stateSymbol").name, symbols[data.block])
        compare(findChild(view, "endButton").text, data.consumed ? "返回设置" : "关闭配对码")
    }

    function test_regeneratingWaitsWhileBusy() {
        const view = make({pairingExpired: true})
        verify(findChild(view, "regenerateExpired").enabled)
        ModelFixtures.update(view.setup, {busy: true})
        verify(!findChild(view, "regenerateExpired").enabled)
        ModelFixtures.update(view.setup, {pairingExpired: false, pairingConsumed: true})
        verify(!findChild(view, "regenerateConsumed").enabled)
        ModelFixtures.update(view.setup, {busy: false})
        verify(findChild(view, "regenerateConsumed").enabled)
    }

    function test_withoutATicketTheTitleFallsBackAndNothingCanBeSaved() {
        const view = make({})
        compare(findChild(view, "macName").text, "这台 Mac")
        verify(!shown(view, "countdown"))
        verify(!findChild(view, "exportButton").enabled)
        verify(!shown(view, "codeFrame"))
        verify(!shown(view, "enlargeButton"))
        ModelFixtures.update(view.setup, {invitation: {macName: "<b>客厅</b> & Mac", expiresIn: 600}})
        compare(findChild(view, "macName").text, "<b>客厅</b> & Mac")
        compare(findChild(view, "macName").textFormat, Text.PlainText)
        verify(shown(view, "countdown"))
        verify(findChild(view, "exportButton").enabled)
    }

    function test_theCountdownRoundsUpAndNeverGoesNegative_data() {
        return [
            {tag: "fresh", expiresIn: 600, time: "10:00"},
            {tag: "61 s", expiresIn: 61, time: "1:01"},
            {tag: "a fraction", expiresIn: 0.2, time: "0:01"},
            {tag: "just gone", expiresIn: -0.4, time: "0:00"},
            {tag: "long gone", expiresIn: -75, time: "0:00"},
        ]
    }
    function test_theCountdownRoundsUpAndNeverGoesNegative(data) {
        const view = make({invitation: {macName: "Mac", expiresIn: data.expiresIn}})
        compare(findChild(view, "countdown").text, "剩余 " + data.time + " · 可用一次 · 关闭即失效")
    }

    function test_theCodeIsSharpAndItsLimitToggles() {
        const view = make({qrImage: true, invitation: ticket})
        const frame = findChild(view, "codeFrame")
        const code = findChild(view, "code")
        const button = findChild(view, "enlargeButton")
        verify(frame.visible)
        compare(code.width, 280)
        compare(code.height, 280)
        compare(button.text, "放大二维码")
        compare(button.helpTip, "也可拖动配对窗口边缘调整大小")
        compare(code.Accessible.name, "Mac 配对二维码")
        const size = Qt.size(view.width, view.height)

        // Drawn without smoothing: every pixel of the code is black or white, none grey.
        waitForRendering(view)
        const image = grabImage(view)
        const origin = code.mapToItem(view, 0, 0)
        let grey = 0
        for (let y = 0; y < code.height; y += 3)
            for (let x = 0; x < code.width; x += 3) {
                const c = image.pixel(origin.x + x, origin.y + y)
                if (c.r > 0.1 && c.r < 0.9) ++grey
            }
        compare(grey, 0, "no pixel between black and white")

        mouseClick(button)
        compare(button.text, "还原二维码大小")
        // The view is 440 wide: the enlarged code fills what the padding leaves.
        compare(code.width, Math.min(520, view.width - 48 - 32))
        compare(Qt.size(view.width, view.height), size, "the panel keeps its size")
        view.width = 700
        compare(code.width, 520)
        mouseClick(button)
        compare(code.width, 280)
    }

    function test_theEndButtonAndEscapeEndTheCode_data() {
        return [{tag: "button", escape: false}, {tag: "escape", escape: true}]
    }
    function test_theEndButtonAndEscapeEndTheCode(data) {
        const view = make({qrImage: true, invitation: ticket})
        verify(view.setup.hasInvitation)
        if (data.escape) {
            view.forceActiveFocus()
            keyClick(Qt.Key_Escape)
        } else {
            mouseClick(findChild(view, "endButton"))
        }
        verify(!view.setup.hasInvitation, "the code ended")
        verify(!view.setup.hasQRImage)
        verify(!shown(view, "codeFrame"))
    }
}
