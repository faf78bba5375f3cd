import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The settings sheet and the wizard's last step over fixture models: which sections and groups
// show, the busy gate of the buttons and keys, the scroll to the display section and the
// updater's lines.
TestCase {
    id: testCase
    name: "DeviceSettingsView"
    width: 760
    height: 700
    when: windowShown
    visible: true

    readonly property string deviceID: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    readonly property var real: ({demo: false, deviceID: deviceID, deviceName: "客厅 iPad"})

    Component { id: settingsSheet; DeviceSettingsView { width: 700; height: 640 } }
    Component { id: wizard; SetupView { width: 660; height: 900 } }
    Component {
        id: updaterStandIn
        QtObject {
            property bool isDeferringInstall: false
            property var lastFailure: null
            property string statusText: ""
        }
    }

    function child(view, name) {
        const item = findChild(view, name)
        verify(item, name)
        return item
    }
    function sheet(state, extra) {
        const properties = Object.assign({
            model: WizardFixtures.appModel(Object.assign({setupComplete: true, settings: true}, state)),
            connections: ModelFixtures.connectionSetup({})
        }, extra || {})
        return createTemporaryObject(settingsSheet, testCase, properties)
    }
    function cleanup() { OrvoEnvironment.reset() }

    function test_demoHidesTheDisplaySectionAndNamesNoIPad() {
        const view = sheet({configuration: {demo: true}})
        verify(!child(view, "displaySection").visible)
        compare(child(view, "deviceLine").text, "尚未选择 iPad")
        const real = sheet({configuration: testCase.real})
        verify(child(real, "displaySection").visible)
        compare(child(real, "deviceLine").text, "客厅 iPad")
    }

    // Every box of a section ends inside it, and each section above the next: the sheet's scroll
    // area has no width when its content is first laid out.
    function test_noBoxRunsIntoTheNextSection_data() {
        return [{tag: "demo", configuration: {demo: true}}, {tag: "real", configuration: real}]
    }
    function test_noBoxRunsIntoTheNextSection(data) {
        const view = sheet({configuration: data.configuration})
        waitForRendering(view)
        const sections = ["deviceSection", "connectionSection", "displaySection", "automaticSection",
                          "appearanceAndAccessibilitySection"].map(name => child(view, name)).filter(s => s.visible)
        const within = (item, section) => {
            for (let k = 0; k < item.children.length; ++k) {
                const inner = item.children[k]
                if (!inner.visible || inner.height <= 0) continue
                const bottom = inner.mapToItem(section, 0, inner.height).y
                verify(bottom <= section.height + 0.5,
                       section.objectName + ": a box ends at " + bottom + ", below its section's " + section.height)
                within(inner, section)
            }
        }
        for (let i = 0; i < sections.length; ++i) {
            within(sections[i], sections[i])
            if (i + 1 < sections.length)
                verify(sections[i].y + sections[i].height <= sections[i + 1].y, sections[i].objectName)
        }
    }

    function test_whileBusyNoButtonOrKeyActs() {
        const view = sheet({configuration: testCase.real, setupBusy: true})
        for (const name of ["rerunWizard", "changeIPad", "cancel", "done"]) verify(!child(view, name).enabled, name)
        verify(child(view, "busyLine").visible)
        view.forceActiveFocus()
        keyClick(Qt.Key_Escape)
        keyClick(Qt.Key_Return)
        verify(view.model.showSetup)
        verify(!view.rules.saving)
        WizardFixtures.setSetupBusy(view.model, false)
        verify(child(view, "done").enabled)
        keyClick(Qt.Key_Escape)
        verify(!view.model.showSetup, "Escape cancels once nothing is busy")
    }

    function test_reviewingBringsTheDisplaySectionToTheTop() {
        const view = sheet({configuration: testCase.real, reviewDisplayRatio: true})
        const scroller = child(view, "scrollArea")
        // The scroll is animated: let the animation clock run.
        tryVerify(() => { TestClock.advance(100); return scroller.contentY > 0 })
        verify(child(view, "ratioGroup").highlighted)
        const plain = sheet({configuration: testCase.real})
        wait(50)
        compare(child(plain, "scrollArea").contentY, 0)
        verify(!child(plain, "ratioGroup").highlighted)
    }

    // The sheet and the wizard alike: the menus' "详见设置" finds the failure in either.
    function test_theUpdaterLines() {
        for (const which of ["settings", "wizard"]) {
            const updater = createTemporaryObject(updaterStandIn, testCase)
            const view = which === "settings"
                ? sheet({configuration: testCase.real}, {updater: updater})
                : createTemporaryObject(wizard, testCase, {model: WizardFixtures.appModel({configuration: testCase.real}),
                                                           connections: ModelFixtures.connectionSetup({}),
                                                           updater: updater})
            verify(!child(view, "updateLine").visible, which)
            verify(!child(view, "updateFailure").visible, which)
            updater.isDeferringInstall = true
            updater.statusText = "检查失败：无法连接更新服务器"
            updater.lastFailure = "检查失败：无法连接更新服务器"
            verify(child(view, "updateLine").visible, which)
            verify(child(view, "updateFailure").visible, which)
            compare(child(view, "updateFailure").text, "检查失败：无法连接更新服务器", which)
            verify(Qt.colorEqual(child(view, "updateFailure").tint, OrvoSystemColors.orange(OrvoEnvironment.colorScheme)), which)
        }
    }

    function test_theClosingLineIsACaptionInTheSecondaryColour() {
        const line = child(sheet({configuration: testCase.real}), "closingLine")
        compare(line.text, "备用屏幕等更改在点“完成”后生效。")
        compare(line.font.pixelSize, OrvoTextStyles.size(OrvoTextStyles.Caption, OrvoEnvironment.textSize))
        verify(Qt.colorEqual(line.color, OrvoSystemColors.secondary(OrvoEnvironment.colorScheme)))
    }

    function test_theLastStepShowsItsGroupsOnce_data() {
        return [
            {tag: "demo", state: {step: 2}, spare: false, first: false, automatic: false, caption: false},
            {tag: "first real run", state: {configuration: real, step: 2}, spare: true, first: false, automatic: false, caption: true},
            {tag: "reviewing", state: {configuration: real, step: 2, reviewDisplayRatio: true}, spare: true, first: true,
             automatic: false, caption: true},
            {tag: "completed", state: {configuration: real, step: 2, setupComplete: true}, spare: true, first: false,
             automatic: true, caption: false},
        ]
    }
    function test_theLastStepShowsItsGroupsOnce(data) {
        const view = createTemporaryObject(wizard, testCase, {model: WizardFixtures.appModel(data.state),
                                                              connections: ModelFixtures.connectionSetup({})})
        compare(child(view, "spareDisplayGroup").visible, data.spare)
        compare(child(view, "accessibilityGroup").visible, data.spare)
        compare(child(view, "advancedFirst").active, data.first)
        compare(child(view, "advancedLast").active, !data.first)
        compare(child(view, "automaticGroup").visible, data.automatic)
        compare(child(view, "automaticCaption").visible, !data.automatic)
        compare(child(view, "spareCaption").visible, data.caption)
        compare(child(view, "sharingLine").visible, data.spare)
        compare(child(view, "start").text, data.tag === "demo" ? "开始演示" : "在 iPad 上显示 Mac")
        compare(child(view, "saveOnly").visible, data.tag === "completed")
    }
}
