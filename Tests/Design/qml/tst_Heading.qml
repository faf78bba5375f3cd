import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Testing

TestCase {
    id: testCase
    name: "ConnectionHeading"
    width: 600
    height: 200
    when: windowShown
    visible: true

    Component {
        id: heading
        OrvoConnectionHeading {}
    }

    function test_linesByConnected_data() {
        return [{tag: "connected", connected: true, subtitle: "Zendrift"},
                {tag: "not connected", connected: false, subtitle: "Zen, Drift."}]
    }
    function test_linesByConnected(data) {
        const view = createTemporaryObject(heading, testCase, {connected: data.connected})
        const tagline = findChild(view, "tagline")
        const subtitle = findChild(view, "subtitle")
        compare(subtitle.text, data.subtitle)
        verify(tagline.text.length > 0)
        verify(subtitle.y >= tagline.y + tagline.height + 6 - 0.01)
        compare(subtitle.horizontalAlignment, Text.AlignHCenter)
        // Read as one element: both lines in one label, no separate children.
        const elements = AccessibilityProbe.elements(view)
        compare(elements.length, 1)
        compare(elements[0].name, tagline.text + ", " + data.subtitle)
    }

    function test_theTaglinesDiffer() {
        const on = createTemporaryObject(heading, testCase, {connected: true})
        const off = createTemporaryObject(heading, testCase, {connected: false})
        verify(findChild(on, "tagline").text !== findChild(off, "tagline").text)
    }
}
