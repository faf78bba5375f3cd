import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Testing

TestCase {
    id: testCase
    name: "ColorPicker"
    width: 600
    height: 400
    when: windowShown
    visible: true

    Component {
        id: pickerComponent
        OrvoColorPicker {}
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }

    function options(picker) {
        return ["blue", "green", "orange"].map(raw => findChild(picker, "option-" + raw))
    }

    function test_sideBySideWhenItFits() {
        const picker = createTemporaryObject(pickerComponent, testCase, {selection: "green"})
        const [blue, green, orange] = options(picker)
        verify(picker.horizontal)
        verify(blue.x < green.x && green.x < orange.x)
        compare(green.x, blue.x + blue.width + 8)
        compare(blue.y, green.y)
    }

    function test_oneUnderAnotherWhenNarrow() {
        const picker = createTemporaryObject(pickerComponent, testCase, {selection: "green"})
        picker.width = picker.rowWidth - 1
        const [blue, green, orange] = options(picker)
        verify(!picker.horizontal)
        compare(blue.x, 0)
        compare(green.x, 0)
        compare(orange.x, 0)
        compare(green.y, blue.y + blue.height + 8)
        verify(orange.y > green.y)
    }

    function test_pickingWritesTheRawValueEveryTime() {
        const picker = createTemporaryObject(pickerComponent, testCase, {selection: "blue"})
        const spy = createTemporaryObject(spyComponent, testCase, {target: picker, signalName: "picked"})
        const [blue, green, orange] = options(picker)
        mouseClick(orange)
        compare(picker.selection, "orange")
        mouseClick(orange)
        compare(spy.count, 2)
        compare(spy.signalArguments[1][0], "orange")
        mouseClick(green, 2, 2)
        compare(picker.selection, "green")
        compare(spy.count, 3)
    }

    function test_selectionMarksOneOption_data() {
        return [{tag: "green", selection: "green", marked: "green"},
                {tag: "empty", selection: "", marked: ""},
                {tag: "no raw value", selection: "Green", marked: ""}]
    }
    function test_selectionMarksOneOption(data) {
        const picker = createTemporaryObject(pickerComponent, testCase, {selection: data.selection})
        for (const option of options(picker)) {
            const raw = option.modelData.rawValue
            compare(findChild(option, "checkmark").visible, raw === data.marked, raw)
            compare(option.Accessible.description, raw === data.marked ? "已选择" : "", raw)
        }
    }

    function test_accessibility() {
        const picker = createTemporaryObject(pickerComponent, testCase, {selection: "orange"})
        const elements = AccessibilityProbe.elements(picker)
        compare(elements.length, 4)
        compare(elements[0].name, "外观颜色")
        compare(elements.slice(1).map(e => e.name), ["海盐蓝", "青苹果", "蜜橘"])
        compare(elements.slice(1).map(e => e.description), ["", "", "已选择"])
        compare(elements[3].depth, 1)
    }
}
