import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The setup wizard's sheet over fixture models: what each step shows, the navigation row, Escape,
// the discard confirmation, the runtime control and the iPad cards.
TestCase {
    id: testCase
    name: "SetupView"
    width: 700
    height: 700
    when: windowShown
    visible: true

    readonly property string deviceID: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    readonly property string otherID: "0B7D1A52-5A86-4C37-9F0B-6C2D7F1E9A30"

    Component { id: wizard; SetupView { width: 660; height: 640 } }

    function make(state, setupState) {
        const view = createTemporaryObject(wizard, testCase, {
            model: WizardFixtures.appModel(state),
            connections: ModelFixtures.connectionSetup(setupState || {})
        })
        verify(view)
        return view
    }
    function child(view, name) {
        const item = findChild(view, name)
        verify(item, name)
        return item
    }
    function shown(view, name) { return child(view, name).visible }
    function cleanup() { OrvoEnvironment.reset() }

    function test_navigationRowByStep_data() {
        return [
            {tag: "first step", step: 0, back: false, next: true, save: false, start: false, counter: "1 / 3"},
            {tag: "second step", step: 1, back: true, next: true, save: false, start: false, counter: "2 / 3"},
            {tag: "last step", step: 2, back: true, next: false, save: false, start: true, counter: "3 / 3"},
        ]
    }
    function test_navigationRowByStep(data) {
        const view = make({step: data.step})
        compare(shown(view, "back"), data.back)
        compare(shown(view, "next"), data.next)
        compare(shown(view, "saveOnly"), data.save)
        compare(shown(view, "start"), data.start)
        compare(child(view, "stepCounter").text, data.counter)
        compare(child(view, "start").text, "开始演示")
        for (let i = 0; i < 3; ++i)
            compare(Qt.colorEqual(child(view, "stepBar" + i).color, OrvoSoftPalette.blue), i <= data.step, "bar " + i)
    }

    function test_aReadIssueLeavesOnlyLaterAndARecoveryBlock() {
        const view = make({readIssue: "配置文件无法解码。"})
        verify(shown(view, "readIssueBlock"))
        compare(child(view, "readIssue").text, "配置文件无法解码。")
        verify(!shown(view, "stepCounter"))
        verify(shown(view, "later"))
        verify(!child(view, "discard").enabled)
        for (const name of ["back", "next", "saveOnly", "start"]) verify(!shown(view, name), name)
        verify(child(view, "exportDiagnostics").enabled)
    }

    function test_escapeClosesTheSheetUnlessBusy() {
        const busy = make({step: 1, setupBusy: true})
        busy.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        verify(busy.model.showSetup, "Escape does nothing while busy")
        verify(!child(busy, "navigation").enabled)
        verify(!child(busy, "orvo-setup-close").enabled)
        verify(shown(busy, "busyLine"))

        const view = make({step: 1})
        view.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        verify(!view.model.showSetup)
    }

    function test_discardAsksAndContinuingChangesNothing() {
        const view = make({step: 1})
        mouseClick(child(view, "discard"))
        const alert = child(view, "discardConfirmation")
        tryVerify(() => alert.visible)
        keyClick(Qt.Key_Escape)  // "继续设置"
        tryVerify(() => !alert.visible)
        verify(view.model.showSetup)
        compare(view.model.setupStep, 1)

        // Return is "继续设置" too: the destructive button is never the default.
        mouseClick(child(view, "discard"))
        tryVerify(() => alert.visible)
        keyClick(Qt.Key_Return)
        tryVerify(() => !alert.visible)
        verify(view.model.showSetup)

        mouseClick(child(view, "discard"))
        tryVerify(() => alert.visible)
        mouseClick(child(alert.contentItem, "alertButton0"))  // "放弃草稿"
        tryVerify(() => !view.model.showSetup)
        compare(view.model.setupStep, 0)
    }

    function test_draftNoticeAndMessageLines() {
        const view = make({draftNotice: true, setupMessage: "未找到 iPad。"})
        verify(shown(view, "draftNotice"))
        verify(shown(view, "setupMessage"))
        compare(view.model.setupDraftNotice, "设置草稿未能保存。请保留此窗口后重试；原配置和系统授权未改变。")
    }

    function test_aRefusedRuntimeSwitchKeepsTheControlOnTheConfiguration() {
        const view = make({isolatedDemo: true})
        view.rules.showHelp = true
        const control = child(view, "runtimeChoice")
        compare(control.currentIndex, 1)
        control.forceActiveFocus()
        keyClick(Qt.Key_Left)  // "真实设备"
        compare(control.currentIndex, 1, "the control shows the configuration")
        compare(view.model.setupMessage, "当前是独立演示预览。请正常打开应用来配置真实设备。")
        compare(child(view, "runtimeText").text, "仅体验界面，不连接设备。")
        verify(!shown(view, "conditions"))
    }

    // Opening the help and its conditions lays the first step out without a binding loop.
    function test_theOpenedHelpLaysOutWithoutALoop() {
        failOnWarning(/Binding loop/)
        const view = make({configuration: {demo: false}})
        view.rules.showHelp = true
        child(view, "conditions").expanded = true
        waitForRendering(view)
        const help = child(view, "runtimeHelp")
        verify(help.width > 0 && help.implicitWidth > 0)
    }

    function test_theConditionsCaptionGivesWayToTheReading() {
        const view = make({configuration: {demo: false}})
        view.rules.showHelp = true
        const conditions = child(view, "conditions")
        verify(conditions.visible)
        conditions.expanded = true
        // The fixture's reader has nothing: the reading is stored and shown all the same.
        tryVerify(() => child(view, "basics").visible)
        verify(!child(view, "basicsUnread").visible)
    }

    function test_cardsSelectAndRefuseClicksWhileSearching() {
        const view = make({configuration: {demo: false, deviceID: deviceID, deviceName: "客厅 iPad"},
                           devices: [{id: otherID, name: "书房 iPad"}]})
        compare(child(view, "lastChoiceText").text, "上次选择：客厅 iPad")
        verify(!child(view, "next").enabled)
        WizardFixtures.setSetupBusy(view.model, true)
        verify(!child(view, "card0").enabled)
        compare(child(view, "searchButton").text, "正在查找…")
        verify(!child(view, "searchButton").enabled)
        WizardFixtures.setSetupBusy(view.model, false)
        compare(child(view, "searchButton").text, "重新查找")
        mouseClick(child(view, "card0"))
        compare(view.model.configuration.deviceID, otherID)
        verify(child(view, "card0").selected)
        verify(!shown(view, "lastChoice"))
        verify(child(view, "next").enabled)
        compare(child(view, "card0").Accessible.description, "已选择")
    }

    function test_theEmptyStateFollowsTheSearch() {
        const view = make({configuration: {demo: false}, setupBusy: true})
        compare(child(view, "emptyTitle").text, "正在查找附近的 iPad")
        verify(shown(view, "searchSpinner"))
        WizardFixtures.setSetupBusy(view.model, false)
        compare(child(view, "emptyTitle").text, "未发现 iPad")
    }
}
