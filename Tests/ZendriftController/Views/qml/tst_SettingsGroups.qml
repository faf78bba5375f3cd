import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The settings groups over fixture models: which rows, texts and controls show, and which are
// enabled, for each state of the model; the colour picker's pick reaches the user default.
TestCase {
    id: testCase
    name: "SettingsGroups"
    width: 600
    height: 700
    when: windowShown
    visible: true

    Component { id: permissionGroup; AccessibilityPermissionGroup { width: 520 } }
    Component { id: spareGroup; SpareDisplaySettingsGroup { width: 520 } }
    Component { id: ratioGroup; SpareDisplayRatioSettingsGroup { width: 520 } }
    Component { id: advancedGroup; AdvancedDisplaySettingsGroup { width: 520 } }
    Component { id: automaticSettings; AutomaticConnectionSettings { width: 520 } }
    Component { id: colorGroup; AppearanceColorGroup { width: 520 } }
    Component { id: guideContent; AccessibilityGuideContent { width: 400; height: 300 } }
    QtObject { id: liveEngine; property var snapshot: ({virtualReady: true}) }

    function cleanup() { OrvoEnvironment.reset() }

    function test_permissionShowsTheButtonUntilGranted_data() {
        return [
            {tag: "required", trusted: false, probe: -25211, granted: false},
            {tag: "unavailable", trusted: false, probe: -25204, granted: false},
            {tag: "granted", trusted: true, probe: 0, granted: true},
        ]
    }
    function test_permissionShowsTheButtonUntilGranted(data) {
        const group = createTemporaryObject(permissionGroup, testCase,
            {model: ModelFixtures.appModel({accessibilityTrusted: data.trusted, accessibilityProbe: data.probe})})
        compare(findChild(group, "grantedLabel").visible, data.granted)
        compare(findChild(group, "setUpAccessibility").visible, !data.granted)
        compare(findChild(group, "setUpAccessibility").text, "设置辅助功能")
    }

    function test_theSpareDisplayWarningFollowsTheEditedValue() {
        const model = ModelFixtures.appModel({configuration: {spareDisplayEnabled: false}})
        const group = createTemporaryObject(spareGroup, testCase, {model: model, engine: liveEngine, showsHeading: true})
        verify(!findChild(group, "spareDisplayToggle").on)
        verify(findChild(group, "spareDisplayWarning").visible)
        compare(findChild(group, "spareDisplayStatus").text, "已关闭 · 不创建备用屏幕")
        compare(group.title, "备用屏幕")
        const unset = createTemporaryObject(spareGroup, testCase, {model: ModelFixtures.appModel({}), engine: liveEngine})
        verify(findChild(unset, "spareDisplayToggle").on)
        verify(!findChild(unset, "spareDisplayWarning").visible)
        compare(findChild(unset, "spareDisplayStatus").text, "已开启 · Orvo 备用屏幕在线")
        compare(unset.title, "")
    }

    function test_switchingOffShowsTheQuestion() {
        const group = createTemporaryObject(spareGroup, testCase, {model: ModelFixtures.appModel({}), engine: liveEngine})
        mouseClick(findChild(group, "spareDisplayToggle"))
        verify(group.confirmDisableSpareDisplay)
        const alert = findChild(group, "disableSpareDisplayAlert")
        tryVerify(() => alert.opened)
        compare(findChild(alert, "alertMessage").text, "关闭备用屏幕？")
        mouseClick(findChild(alert.contentItem, "alertButton1"))
        verify(!group.confirmDisableSpareDisplay)
        verify(findChild(group, "spareDisplayToggle").on, "\"保留\" keeps it on")
        mouseClick(findChild(group, "spareDisplayToggle"))
        tryVerify(() => alert.opened)
        mouseClick(findChild(alert.contentItem, "alertButton0"))
        tryVerify(() => findChild(group, "spareDisplayWarning").visible)
    }

    function test_theRatioFrameShowsOnlyWhileReviewing() {
        const model = ModelFixtures.appModel({configuration: {aspectWidth: 16, aspectHeight: 10}})
        const group = createTemporaryObject(ratioGroup, testCase, {model: model, highlighted: false})
        compare(findChild(group, "highlightFrame").strokeColor.a, 0)
        group.highlighted = true
        verify(findChild(group, "highlightFrame").strokeColor.a > 0.6)
        compare(findChild(group, "aspectWidthField").text, "16")
        compare(findChild(group, "aspectHeightField").text, "10")
        compare(findChild(group, "aspectWidthField").width, 55)
    }

    function test_typedRatiosReachTheWorkingCopyOnlyAsWholeNumbers() {
        const model = ModelFixtures.appModel({})
        const group = createTemporaryObject(advancedGroup, testCase, {model: model, isExpanded: true})
        const field = findChild(group, "aspectWidthField")
        field.text = "abc"
        field.editingFinished()
        compare(model.configuration.aspectWidth, 4)
        compare(field.text, "4", "other text shows the stored value again")
        field.text = "16"
        field.editingFinished()
        compare(model.configuration.aspectWidth, 16)
        group.isExpanded = false
        verify(!findChild(group, "disclosureContent").visible)
    }

    function test_theLoginSwitchShowsTheSystemsStatus_data() {
        return [
            {tag: "enabled", status: "enabled", busy: false, demo: false, on: true, enabled: true, note: false},
            {tag: "disabled", status: "disabled", busy: false, demo: false, on: false, enabled: true, note: false},
            {tag: "approval", status: "requiresApproval", busy: false, demo: false, on: false, enabled: true, note: true},
            {tag: "not found", status: "notFound", busy: false, demo: false, on: false, enabled: true, note: true},
            {tag: "busy", status: "requiresApproval", busy: true, demo: false, on: false, enabled: false, note: false},
            {tag: "demo", status: "enabled", busy: false, demo: true, on: true, enabled: false, note: false},
        ]
    }
    function test_theLoginSwitchShowsTheSystemsStatus(data) {
        const model = ModelFixtures.appModel({loginItemStatus: data.status, loginItemBusy: data.busy,
                                              configuration: {demo: data.demo}})
        const view = createTemporaryObject(automaticSettings, testCase, {model: model})
        const toggle = findChild(view, "loginToggle")
        compare(toggle.on, data.on)
        compare(toggle.enabled, data.enabled)
        compare(findChild(view, "loginProgress").visible, data.busy)
        compare(findChild(view, "loginStatusNote").visible, data.note)
    }

    function test_theTogglesShowTheWorkingCopy() {
        const model = ModelFixtures.appModel({configuration: {restoreOnWake: true}})
        const view = createTemporaryObject(automaticSettings, testCase, {model: model, showsHeading: false})
        verify(findChild(view, "restoreOnWakeToggle").on)
        verify(!findChild(view, "maintainConnectionToggle").on, "absent reads as off")
        verify(!findChild(view, "automaticHeading").visible)
        mouseClick(findChild(view, "maintainConnectionToggle"))
        compare(model.configuration.maintainConnection, true)
        verify(findChild(view, "maintainConnectionToggle").on)
        verify(!findChild(view, "recoveryNotes").expanded, "the notes start closed")
    }

    function test_aPickIsStoredAtOnce() {
        const group = createTemporaryObject(colorGroup, testCase)
        compare(group.title, "外观颜色")
        mouseClick(findChild(group, "option-orange"))
        compare(ShellColorSetting.shellColorName, "orange")
        mouseClick(findChild(group, "option-blue"))
        compare(ShellColorSetting.shellColorName, "blue")
    }

    function test_theGuideTurnsToItsGrantedForm() {
        const guide = createTemporaryObject(guideContent, testCase,
            {access: {state: "permissionRequired", title: "需要开启辅助功能", detail: "x"}})
        verify(findChild(guide, "dragCard").visible)
        verify(findChild(guide, "openSettings").visible && findChild(guide, "revealApplication").visible)
        verify(!findChild(guide, "continueButton").visible)
        compare(findChild(guide, "guideSymbol").name, "accessibility")
        compare(findChild(guide, "guideFooter").text, "返回助手后会重新检查；刚修改权限但仍无法使用时，请保存设置后重新打开助手。")
        guide.access = {state: "unavailable", title: "暂时无法确认辅助功能状态", detail: "请重新检查"}
        compare(findChild(guide, "guideFooter").text, "请重新检查")
        guide.access = {state: "available", title: "辅助功能检查通过", detail: "当前可以读取系统界面。"}
        verify(!findChild(guide, "dragCard").visible)
        verify(!findChild(guide, "openSettings").visible)
        verify(findChild(guide, "continueButton").visible)
        compare(findChild(guide, "guideSymbol").name, "checkmark.circle.fill")
        compare(findChild(guide, "guideMessage").text, "当前可以读取系统界面。")
        let continued = 0
        guide.continueRequested.connect(() => ++continued)
        mouseClick(findChild(guide, "continueButton"))
        compare(continued, 1)
    }
}
