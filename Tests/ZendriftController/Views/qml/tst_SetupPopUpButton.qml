import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views

TestCase {
    id: testCase
    name: "SetupPopUpButton"
    width: 400
    height: 300
    when: windowShown
    visible: true

    Component {
        id: pickerComponent
        SetupPopUpButton {
            x: 20
            y: 20
            model: ["正常连接", "随航连接失败", "键鼠状态无法确认", "虚拟屏幕缺失"]
        }
    }
    SignalSpy { id: activated; signalName: "activated" }

    function test_aClickOnAChoiceChoosesItInBothSchemes() {
        for (const scheme of [OrvoEnvironment.Light, OrvoEnvironment.Dark]) {
            OrvoEnvironment.colorScheme = scheme
            const picker = createTemporaryObject(pickerComponent, testCase)
            activated.target = picker
            activated.clear()
            mouseClick(picker)
            tryVerify(() => picker.popup.opened)
            const list = picker.popup.contentItem
            tryVerify(() => list.count === 4)
            const choice = list.itemAtIndex(3)
            verify(choice)
            mouseClick(choice)
            compare(activated.count, 1)
            compare(picker.currentIndex, 3)
            compare(findChild(picker, "pickerTitle").text, "虚拟屏幕缺失")
            // Its title and chevron in the scheme's colours, on the scheme's surface.
            compare(findChild(picker, "pickerTitle").color, OrvoSystemColors.primary(scheme))
            compare(picker.background.fillColor, OrvoSoftPalette.surface(scheme))
        }
        OrvoEnvironment.reset()
    }
}
