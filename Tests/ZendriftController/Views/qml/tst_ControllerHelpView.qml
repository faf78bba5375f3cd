import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views

TestCase {
    id: testCase
    name: "ControllerHelpView"
    width: 420
    height: 360
    when: windowShown
    visible: true

    Component {
        id: helpView
        ControllerHelpView { width: 420; height: 360 }
    }

    function paragraphs(item) {
        const sections = findChild(item, "help-sections")
        const out = []
        for (let i = 0; i < sections.count; ++i) out.push(findChild(sections.itemAt(i), "help-paragraph"))
        return out
    }

    function test_atItsMinimumEveryParagraphWrapsAndTheTextScrolls() {
        const view = createTemporaryObject(helpView, testCase)
        waitForRendering(view)
        const found = paragraphs(view)
        compare(found.length, 5)
        for (const p of found) {
            verify(p.lineCount > 1, p.text.slice(0, 8))
            // Inside the view's width, padding and scroll bar included.
            verify(p.mapToItem(view, p.contentWidth, 0).x <= view.width, p.text.slice(0, 8))
        }
        const last = found[found.length - 1]
        verify(last.mapToItem(view, 0, last.height).y > view.height, "the text is taller than the window and scrolls")
    }

    function test_theTextCanBeSelectedAndCopied() {
        const view = createTemporaryObject(helpView, testCase)
        const first = paragraphs(view)[0]
        verify(first.readOnly)
        verify(first.selectByMouse)
        first.selectAll()
        compare(first.selectedText, first.text)
        verify(first.text.startsWith("在主窗口打开“设备与连接”"))
        first.copy()
    }
}
