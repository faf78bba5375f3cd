import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Testing

TestCase {
    id: testCase
    name: "FirstConnectTrack"
    width: 700
    height: 500
    when: windowShown
    visible: true

    Component {
        id: trackComponent
        OrvoFirstConnectTrack {
            width: 600
            accent: OrvoShellColor.green
        }
    }

    function init() { OrvoEnvironment.reset() }

    function node(id, phase, statusText) {
        return {id: id, title: "步骤" + id, phase: phase, statusText: statusText === undefined ? "" : statusText}
    }
    function makeTrack(nodes, lit) {
        return createTemporaryObject(trackComponent, testCase, {nodes: nodes, litConnectorCount: lit || 0})
    }
    function near(actual, expected, what) {
        verify(Math.abs(actual.r - expected.r) < 0.01 && Math.abs(actual.g - expected.g) < 0.01
               && Math.abs(actual.b - expected.b) < 0.01 && Math.abs(actual.a - expected.a) < 0.01,
               what + ": " + actual + " is not " + expected)
    }

    // Dot

    function test_dotByPhase_data() {
        const rows = []
        for (const scheme of [OrvoEnvironment.Light, OrvoEnvironment.Dark]) {
            for (const phase of ["pending", "current", "complete", "failed"])
                rows.push({tag: phase + " " + scheme, phase: phase, scheme: scheme})
        }
        return rows
    }
    function test_dotByPhase(data) {
        OrvoEnvironment.colorScheme = data.scheme
        const track = makeTrack([node("a", "complete"), node("b", data.phase)])
        const dot = findChild(track, "dot-b")
        const accent = OrvoShellColor.green.color
        const orange = OrvoSystemColors.orange(data.scheme)
        const expected = {
            pending: {fill: OrvoSoftPalette.surface(data.scheme),
                      stroke: OrvoSystemColors.withOpacity(OrvoSoftPalette.ink(data.scheme), 0.28), width: 1.5, label: "number"},
            current: {fill: accent, stroke: accent, width: 2, label: "number"},
            complete: {fill: accent, stroke: accent, width: 2, label: "checkmark"},
            failed: {fill: orange, stroke: orange, width: 2, label: "exclamationmark"},
        }[data.phase]
        const disc = findChild(dot, "disc")
        near(disc.fillColor, expected.fill, "fill")
        near(disc.strokeColor, expected.stroke, "stroke")
        compare(disc.strokeWidth, expected.width)
        for (const label of ["number", "checkmark", "exclamationmark"])
            compare(findChild(dot, label).visible, label === expected.label, label)
        compare(findChild(dot, "number").text, "2")
        if (data.phase === "pending") near(findChild(dot, "number").color, OrvoSystemColors.secondary(data.scheme), "number")
        compare(dot.width, 34)
        compare(dot.height, 34)
    }

    function test_aDotTurningFailedShakesAndComesToRest() {
        const track = makeTrack([node("a", "current")])
        const dot = findChild(track, "dot-a")
        const face = findChild(dot, "face")
        verify(!dot.shakeTask.running)
        track.nodes = [node("a", "failed")]
        compare(findChild(track, "dot-a"), dot)  // the same step keeps its view
        TestClock.advance(32)
        verify(dot.shake > 0, dot.shake)
        compare(face.x, dot.shake)
        TestClock.advance(300)
        compare(dot.shake, 0)
        verify(!dot.shakeTask.running)
        compare(dot.opacity, 1)
    }

    function test_aDotShownAsFailedShakesOnce() {
        const track = makeTrack([node("a", "failed")])
        const dot = findChild(track, "dot-a")
        verify(dot.shakeTask.running)
        TestClock.advance(400)
        verify(!dot.shakeTask.running)
        compare(dot.shake, 0)
    }

    function test_aPhaseChangeMidShakeLeavesItAtRest() {
        const track = makeTrack([node("a", "failed")])
        const dot = findChild(track, "dot-a")
        TestClock.advance(80)
        verify(dot.shake > 0)
        track.nodes = [node("a", "current")]
        compare(dot.shake, 0)
        verify(!dot.shakeTask.running)
    }

    function test_reduceMotionNeverMovesAndDims() {
        OrvoEnvironment.reduceMotion = true
        const track = makeTrack([node("a", "current"), node("b", "failed")])
        compare(findChild(track, "dot-b").opacity, 0.55)
        verify(!findChild(track, "dot-b").shakeTask.running)
        const dot = findChild(track, "dot-a")
        track.nodes = [node("a", "failed"), node("b", "failed")]
        verify(!dot.shakeTask.running)
        TestClock.advance(125)
        // Under reduce motion the change is animated: half way to dim.
        verify(dot.opacity > 0.55 && dot.opacity < 1, dot.opacity)
        TestClock.advance(200)
        compare(dot.opacity, 0.55)
        compare(findChild(dot, "face").x, 0)
    }

    function test_withoutReduceMotionAPhaseChangeIsNotAnimated() {
        const track = makeTrack([node("a", "pending")])
        const disc = findChild(findChild(track, "dot-a"), "disc")
        track.nodes = [node("a", "complete")]
        near(disc.fillColor, OrvoShellColor.green.color, "fill at once")
    }

    // Connector

    function test_connectorUnlit_data() {
        return [{tag: "motion", reduceMotion: false, scale: 0.001, opacity: 1},
                {tag: "reduce motion", reduceMotion: true, scale: 1, opacity: 0}]
    }
    function test_connectorUnlit(data) {
        OrvoEnvironment.reduceMotion = data.reduceMotion
        const track = makeTrack([node("a", "current"), node("b", "pending")], 0)
        const fill = findChild(findChild(track, "connector-0"), "fill")
        compare(fill.grown, data.scale)
        compare(fill.opacity, data.opacity)
        near(findChild(findChild(track, "connector-0"), "track").fillColor,
             OrvoSystemColors.withOpacity(OrvoShellColor.green.color, 0.16), "faint track")
    }

    function test_connectorLightsItsWholeLength_data() {
        return [{tag: "horizontal", textSize: OrvoEnvironment.Large, width: 24, height: 3},
                {tag: "vertical", textSize: OrvoEnvironment.Accessibility2, width: 3, height: 24}]
    }
    function test_connectorLightsItsWholeLength(data) {
        OrvoEnvironment.textSize = data.textSize
        const track = makeTrack([node("a", "current"), node("b", "pending")], 0)
        const connector = findChild(track, "connector-0")
        const fill = findChild(connector, "fill")
        compare(connector.width, data.width)
        compare(connector.height, data.height)
        track.litConnectorCount = 1
        TestClock.advance(300)
        // Ease-out over 0.6 s: past half way at half the time.
        verify(fill.grown > 0.6 && fill.grown < 1, fill.grown)
        TestClock.advance(320)
        compare(fill.grown, 1)
        compare(fill.width, data.width)
        compare(fill.height, data.height)
        // Going dark takes 0.25 s.
        track.litConnectorCount = 0
        TestClock.advance(260)
        compare(fill.grown, 0.001)
    }

    function test_connectorUnderReduceMotionFades() {
        OrvoEnvironment.reduceMotion = true
        const track = makeTrack([node("a", "current"), node("b", "pending")], 0)
        const fill = findChild(findChild(track, "connector-0"), "fill")
        track.litConnectorCount = 1
        TestClock.advance(125)
        verify(fill.opacity > 0 && fill.opacity < 1)
        compare(fill.grown, 1)
        TestClock.advance(140)
        compare(fill.opacity, 1)
    }

    // Track

    function test_litConnectorsByCount_data() {
        return [{tag: "below", count: -2}, {tag: "none", count: 0}, {tag: "one", count: 1},
                {tag: "all", count: 2}, {tag: "above", count: 9}]
    }
    function test_litConnectorsByCount(data) {
        // A failed step after a lit connector: phases do not decide what is lit.
        const track = makeTrack([node("a", "complete"), node("b", "failed"), node("c", "pending")], data.count)
        for (let i = 0; i < 2; ++i) compare(findChild(track, "connector-" + i).lit, i < data.count, "connector " + i)
        verify(!findChild(track, "connector-2").visible)
    }

    function test_layoutByTextSize() {
        const track = makeTrack([node("a", "current", ""), node("b", "pending", "稍后")])
        verify(findChild(track, "horizontalLayout") !== null)
        const a = findChild(track, "step-a")
        const b = findChild(track, "step-b")
        compare(a.width, b.width)
        compare(b.x, a.x + a.width + 32)
        // Side by side, every step has its status line, even an empty one.
        const emptyStatus = findChild(a, "status")
        verify(emptyStatus.visible && emptyStatus.height > 0)

        OrvoEnvironment.textSize = OrvoEnvironment.Accessibility1
        TestClock.advance(0)  // the old layout's views go
        verify(findChild(track, "verticalLayout") !== null)
        verify(findChild(track, "horizontalLayout") === null)
        verify(!findChild(findChild(track, "step-a"), "status").visible)
        verify(findChild(findChild(track, "step-b"), "status").visible)
        verify(findChild(track, "step-b").y > findChild(track, "step-a").y)
    }

    function test_oneElementInBothLayouts_data() {
        return [{tag: "horizontal", textSize: OrvoEnvironment.Large},
                {tag: "vertical", textSize: OrvoEnvironment.Accessibility3}]
    }
    function test_oneElementInBothLayouts(data) {
        OrvoEnvironment.textSize = data.textSize
        const nodes = [node("a", "current", "等待"), node("b", "pending")]
        const track = makeTrack(nodes, 1)
        const elements = AccessibilityProbe.elements(track)
        compare(elements.length, 1)
        compare(elements[0].name, "首次连接进度")
        compare(elements[0].description, OrvoFirstConnectAccessibility.value(nodes))
        compare(elements[0].description, "步骤a进行中，等待；步骤b未开始")
    }

    function test_emptyAndSingle() {
        const empty = makeTrack([])
        compare(empty.height, 32)
        compare(empty.Accessible.description, "")
        const single = makeTrack([node("a", "current")], 3)
        verify(!findChild(single, "connector-0").visible)
    }
}
