import QtQuick
import QtQuick.Controls
import QtTest
import Zendrift.Design

// The controls the platform's toolkit lacks: plain text, the disclosure group, the segmented
// control and the alert.
TestCase {
    id: testCase
    name: "Controls"
    width: 600
    height: 500
    when: windowShown
    visible: true

    Component { id: plainText; PlainText {} }
    Component {
        id: disclosure
        DisclosureGroup {
            title: "连接帮助"
            width: 300
            Rectangle { objectName: "inside"; implicitHeight: 40; color: "gray" }
        }
    }
    Component { id: segmented; SegmentedControl { model: ["海盐蓝", "青苹果", "蜜橘"] } }
    Component {
        id: presenterMock
        QtObject {
            property bool alertShown: true
            property string message: "重命名这台 iPad"
            property string informative: ""
            property var buttons: ["重命名", "取消"]
            property var checkBox: null
            property var textField: "客厅 iPad"
            property int cancelButton: 1
            property int destructiveButton: -1
            property var answers: []
            signal alertChanged()
            function answerAlert(button, checked, text) {
                answers.push({button: button, checked: checked, text: text})
                alertShown = false
            }
        }
    }
    Component { id: alertDialog; AlertDialog {} }

    function cleanup() { OrvoEnvironment.reset() }

    function test_outsideTextStaysPlainInLabelsTooltipsAndMenus() {
        const name = "<b>客厅</b> & <img src='file:///etc/passwd'> iPad"
        const label = createTemporaryObject(plainText, testCase, {text: name})
        compare(label.textFormat, Text.PlainText)
        compare(label.text, name)
        // The platform's menus read '&' as a mnemonic: menu texts are escaped.
        compare(OrvoPlainText.menuText(name), "<b>客厅</b> && <img src='file:///etc/passwd'> iPad")
        // Tool tips take markup-like text for rich text: it is escaped, so it reads as typed and
        // loads nothing.
        const tip = OrvoPlainText.tooltipText(name)
        verify(tip.indexOf("<b>") < 0 && tip.indexOf("<img") < 0, tip)
        verify(tip.indexOf("&lt;b&gt;") >= 0 && tip.indexOf("&amp;") >= 0, tip)
    }

    function test_disclosureTogglesAndTakesNoSpaceCollapsed() {
        const group = createTemporaryObject(disclosure, testCase)
        const inside = findChild(group, "inside")
        verify(!group.expanded)
        const collapsed = group.height
        verify(!inside.visible)
        mouseClick(findChild(group, "disclosureHeader"))
        verify(group.expanded)
        verify(inside.visible)
        fuzzyCompare(group.height, collapsed + group.spacing + 40, 0.5)
        compare(inside.width, group.width)
        findChild(group, "disclosureHeader").forceActiveFocus()
        keyClick(Qt.Key_Space)
        verify(!group.expanded)
    }

    function test_segmentsChooseOneAtATime() {
        const control = createTemporaryObject(segmented, testCase)
        const spy = signalSpy.createObject(testCase, {target: control, signalName: "activated"})
        mouseClick(findChild(control, "segment2"))
        compare(control.currentIndex, 2)
        compare(spy.count, 1)
        mouseClick(findChild(control, "segment2"))
        compare(spy.count, 1, "choosing the chosen one again is no change")
        control.forceActiveFocus()
        keyClick(Qt.Key_Left)
        compare(control.currentIndex, 1)
        keyClick(Qt.Key_Left)
        keyClick(Qt.Key_Left)
        compare(control.currentIndex, 0)
    }
    Component { id: signalSpy; SignalSpy {} }

    function test_alertAnswersWithButtonCheckBoxAndText_data() {
        return [
            {tag: "Return presses the first button", key: Qt.Key_Return, button: 0},
            {tag: "Escape cancels", key: Qt.Key_Escape, button: 1},
        ]
    }
    function test_alertAnswersWithButtonCheckBoxAndText(data) {
        const presenter = createTemporaryObject(presenterMock, testCase)
        const dialog = createTemporaryObject(alertDialog, testCase, {presenter: presenter})
        tryCompare(dialog, "opened", true)
        const field = findChild(dialog.contentItem, "alertTextField")
        verify(field.visible)
        compare(field.width, 260)
        compare(field.height, 24)
        compare(field.text, "客厅 iPad")
        verify(field.activeFocus, "the field holds the focus")
        verify(!findChild(dialog.contentItem, "alertCheckBox").visible)
        field.selectAll()
        keyClick(Qt.Key_Backspace)
        for (const c of " Study ") keyClick(c)
        keyClick(data.key)
        compare(presenter.answers.length, 1)
        compare(presenter.answers[0].button, data.button)
        compare(presenter.answers[0].text, " Study ", "the text exactly as typed")
        tryCompare(dialog, "visible", false)
    }

    function test_aDestructiveButtonIsRedAndReturnCancels() {
        const presenter = createTemporaryObject(presenterMock, testCase,
            {message: "放弃尚未保存的设置草稿？", buttons: ["放弃草稿", "继续设置"], textField: null, destructiveButton: 0})
        const dialog = createTemporaryObject(alertDialog, testCase, {presenter: presenter})
        tryCompare(dialog, "opened", true)
        const destroying = findChild(dialog.contentItem, "alertButton0")
        verify(destroying.destructive)
        verify(!destroying.prominent, "the destructive button is not the default")
        verify(findChild(dialog.contentItem, "alertButton1").prominent)
        keyClick(Qt.Key_Return)
        compare(presenter.answers.length, 1)
        compare(presenter.answers[0].button, 1, "one Return keeps what the other button would destroy")
    }

    function test_alertCheckBoxAndButtons() {
        const presenter = createTemporaryObject(presenterMock, testCase,
            {message: "切换到 iPad 模式", buttons: ["继续切换", "取消"], checkBox: "不再提示", textField: null})
        const dialog = createTemporaryObject(alertDialog, testCase, {presenter: presenter})
        tryCompare(dialog, "opened", true)
        const box = findChild(dialog.contentItem, "alertCheckBox")
        verify(box.visible)
        verify(!findChild(dialog.contentItem, "alertTextField").visible)
        mouseClick(box)
        verify(box.checked)
        const first = findChild(dialog.contentItem, "alertButton0")
        verify(first.prominent, "the first button is the default")
        mouseClick(first)
        compare(presenter.answers[0].button, 0)
        compare(presenter.answers[0].checked, true)
    }
}
