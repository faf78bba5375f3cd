import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Testing

TestCase {
    id: testCase
    name: "FirstConnectStatusBar"
    width: 700
    height: 300
    when: windowShown
    visible: true

    Component {
        id: barComponent
        OrvoFirstConnectStatusBar {
            width: 500
            accent: OrvoShellColor.orange
        }
    }

    function init() { OrvoEnvironment.reset() }

    function node(id, phase, title, statusText) {
        return {id: id, title: title || ("步骤" + id), phase: phase, statusText: statusText || ""}
    }
    function makeBar(properties) { return createTemporaryObject(barComponent, testCase, properties) }

    function test_ringAndHalo() {
        const bar = makeBar({nodes: [node("a", "complete"), node("b", "current"), node("c", "failed"), node("d", "pending")],
                             currentNodeID: "b", ringProgress: 0.5})
        const ring = findChild(bar, "ring")
        compare(ring.width, 62)
        compare(ring.height, 30)
        for (const id of ["a", "b", "c", "d"])
            compare(findChild(findChild(bar, "nodeDot-" + id), "halo").visible, id === "b", id)
        compare(findChild(bar, "nodeDot-a").width, 9)
    }

    function test_theCurrentStepById() {
        const bar = makeBar({nodes: [node("a", "complete", "第一"), node("x", "failed", "第二", "超时"), node("x", "pending", "第三")],
                             currentNodeID: "x"})
        const stack = findChild(bar, "currentStep")
        verify(stack.visible)
        compare(findChild(bar, "currentTitle").text, "第二")
        compare(findChild(bar, "currentStatus").text, "超时")
        // A failed current step has an orange status line.
        verify(Qt.colorEqual(findChild(bar, "currentStatus").color, OrvoSystemColors.orange(OrvoEnvironment.Light)))
        bar.currentNodeID = "none"
        verify(!stack.visible)
        bar.currentNodeID = null
        verify(!stack.visible)
        compare(bar.Accessible.description, "第一完成；第二失败，超时；第三未开始")
    }

    function test_emptySteps() {
        const bar = makeBar({nodes: [], currentNodeID: "a"})
        verify(!findChild(bar, "currentStep").visible)
        compare(findChild(bar, "dots").width, 0)
        verify(findChild(bar, "glyph") !== null)
        compare(bar.Accessible.description, "")
    }

    function test_ringIdentity_data() {
        return [{tag: "new percent under reduce motion", reduceMotion: true, from: 0.42, to: 0.43, replaced: true},
                {tag: "same percent under reduce motion", reduceMotion: true, from: 0.421, to: 0.428, replaced: false},
                {tag: "with motion", reduceMotion: false, from: 0.1, to: 0.9, replaced: false}]
    }
    function test_ringIdentity(data) {
        OrvoEnvironment.reduceMotion = data.reduceMotion
        const bar = makeBar({nodes: [node("a", "current")], currentNodeID: "a", ringProgress: data.from})
        const ring = findChild(bar, "ring")
        const before = ring.current
        bar.ringProgress = data.to
        compare(ring.current !== before, data.replaced)
        const glyph = findChild(ring.current, "glyph")
        if (data.replaced) {
            // The new ring fades in over 0.3 s while the old one fades out and goes.
            compare(ring.current.opacity, 0)
            TestClock.advance(150)
            verify(ring.current.opacity > 0 && ring.current.opacity < 1)
            TestClock.advance(200)
            compare(ring.current.opacity, 1)
            compare(glyph.progress, data.to)
        } else {
            TestClock.advance(data.reduceMotion ? 150 : 325)
            verify(glyph.progress > data.from && glyph.progress < data.to, glyph.progress)
            TestClock.advance(data.reduceMotion ? 200 : 400)
            compare(glyph.progress, data.to)
        }
    }

    function test_oneElement() {
        const nodes = [node("a", "current", "配对", "等待"), node("b", "pending")]
        const bar = makeBar({nodes: nodes, currentNodeID: "b"})
        const elements = AccessibilityProbe.elements(bar)
        compare(elements.length, 1)
        compare(elements[0].name, "首次连接进度")
        compare(elements[0].description, "配对进行中，等待；步骤b未开始")
    }
}
