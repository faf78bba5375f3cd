import QtQuick
import QtTest
import Zendrift.Design

TestCase {
    id: testCase
    name: "SoftButton"
    width: 400
    height: 300
    when: windowShown
    visible: true

    Component {
        id: board
        // A page to draw on, so the lip under the button can be sampled.
        Rectangle {
            property alias button: button
            width: 300
            height: 120
            color: OrvoSoftPalette.background(OrvoEnvironment.colorScheme)
            OrvoSoftButton {
                id: button
                x: 20
                y: 20
                text: "连接"
            }
        }
    }
    Component {
        id: smallLabel
        OrvoSoftButton {
            contentItem: Item {
                implicitWidth: 50
                implicitHeight: 10
            }
        }
    }

    function init() { OrvoEnvironment.reset() }

    function near(actual, expected, what) {
        const tolerance = 3 / 255
        verify(Math.abs(actual.r - expected.r) <= tolerance && Math.abs(actual.g - expected.g) <= tolerance
               && Math.abs(actual.b - expected.b) <= tolerance, what + ": " + actual + " is not " + expected)
    }
    function over(color, alpha, background) {
        return Qt.rgba(color.r * alpha + background.r * (1 - alpha), color.g * alpha + background.g * (1 - alpha),
                       color.b * alpha + background.b * (1 - alpha), 1)
    }

    function test_size() {
        const small = createTemporaryObject(smallLabel, testCase)
        compare(small.height, 46)
        compare(small.width, 86)
        const page = createTemporaryObject(board, testCase)
        const label = page.button.contentItem
        compare(page.button.width, label.implicitWidth + 36)
        compare(page.button.height, Math.max(46, label.implicitHeight + 26))
    }

    function test_opacity() {
        const page = createTemporaryObject(board, testCase)
        const button = page.button
        compare(button.opacity, 1)
        mousePress(button, button.width / 2, button.height / 2)
        compare(button.opacity, 0.85)
        mouseRelease(button, button.width / 2, button.height / 2)
        compare(button.opacity, 1)
        button.enabled = false
        compare(button.opacity, 0.45)
        button.down = true
        compare(button.opacity, 0.45)
    }

    function test_lip() {
        const page = createTemporaryObject(board, testCase)
        const button = page.button
        button.prominent = true
        button.accent = OrvoShellColor.green
        const below = button.y + button.height + 1
        const background = page.color
        let image = grabImage(page)
        near(image.pixel(button.x + button.width / 2, below), over(OrvoShellColor.green.color, 0.25, background), "lip")
        mousePress(button, button.width / 2, button.height / 2)
        image = grabImage(page)
        near(image.pixel(button.x + button.width / 2, below), background, "no lip while pressed")
        mouseRelease(button, button.width / 2, button.height / 2)
        // Disabled, it keeps its lip.
        button.enabled = false
        compare(findChild(button, "lip").y, 3)
    }

    function test_colours_data() {
        return [
            {tag: "plain light", prominent: false, scheme: OrvoEnvironment.Light},
            {tag: "plain dark", prominent: false, scheme: OrvoEnvironment.Dark},
            {tag: "prominent light", prominent: true, scheme: OrvoEnvironment.Light},
            {tag: "prominent dark", prominent: true, scheme: OrvoEnvironment.Dark},
        ]
    }
    function test_colours(data) {
        OrvoEnvironment.colorScheme = data.scheme
        const page = createTemporaryObject(board, testCase)
        const button = page.button
        button.prominent = data.prominent
        button.accent = OrvoShellColor.orange
        const face = data.prominent ? OrvoShellColor.orange.color : OrvoSoftPalette.surface(data.scheme)
        const image = grabImage(page)
        near(image.pixel(button.x + 10, button.y + button.height / 2), face, "face")
        near(button.contentItem.color, data.prominent ? Qt.color("white") : OrvoSoftPalette.ink(data.scheme), "label")
        if (data.scheme === OrvoEnvironment.Dark && !data.prominent) {
            near(face, Qt.rgba(49 / 255, 60 / 255, 65 / 255, 1), "dark surface")
            near(button.contentItem.color, Qt.rgba(0.89, 0.94, 0.95, 1), "dark ink")
        }
    }

    function test_hitAreaIsTheRoundedRectangle() {
        const page = createTemporaryObject(board, testCase)
        const button = page.button
        const spy = createTemporaryObject(signalSpy, testCase, {target: button, signalName: "clicked"})
        mouseClick(button, 1, 1)
        compare(spy.count, 0)
        mouseClick(button, 18, button.height / 2)
        compare(spy.count, 1)
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }
}
