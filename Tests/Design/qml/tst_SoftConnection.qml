import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Testing

TestCase {
    id: testCase
    name: "SoftConnection"
    width: 1100
    height: 700
    when: windowShown
    visible: true

    Component {
        id: connectionComponent
        OrvoSoftConnection {
            leftName: "我的 iPad"
            rightName: "工作室 Mac"
        }
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }

    function init() { OrvoEnvironment.reset() }

    function make(properties) {
        const p = Object.assign({width: 1080, mood: OrvoConnectionMood.Connected}, properties || {})
        return createTemporaryObject(connectionComponent, testCase, p)
    }
    function centreIn(item, other) { return item.mapToItem(other, item.width / 2, item.height / 2) }
    function fuzzy(actual, expected, what) { verify(Math.abs(actual - expected) < 0.01, what + ": " + actual + " is not " + expected) }
    // One render of the window, read at points of any item (grabImage of a nested item would
    // miss it).
    function sampler() {
        const image = grabImage(testCase)
        return (item, x, y) => {
            const p = item.mapToItem(testCase, x, y)
            return image.pixel(p.x, p.y)
        }
    }
    function near(a, b) { return Math.abs(a.r - b.r) < 0.02 && Math.abs(a.g - b.g) < 0.02 && Math.abs(a.b - b.b) < 0.02 }

    // Pictures

    function test_theTabletIgnoresTheAccentTheLaptopFollowsIt() {
        const blue = make({accent: OrvoShellColor.blue})
        const orange = make({accent: OrvoShellColor.orange, y: 300})
        for (const [connection, accent] of [[blue, OrvoShellColor.blue], [orange, OrvoShellColor.orange]]) {
            const mac = findChild(connection.stage, "macPicture")
            verify(Qt.colorEqual(findChild(mac, "lid").fillColor, accent.color))
            verify(Qt.colorEqual(findChild(mac, "base").fillColor, accent.color))
        }
        const a = findChild(blue.stage, "tabletPicture")
        const b = findChild(orange.stage, "tabletPicture")
        const pixelAt = sampler()
        for (const [x, y] of [[3, 100], [10, 10], [75, 105], [140, 200]])
            verify(Qt.colorEqual(pixelAt(a, x, y), pixelAt(b, x, y)), x + "," + y)
        const mac = findChild(blue.stage, "macPicture")
        verify(near(pixelAt(mac, 112, -2), OrvoShellColor.blue.color), "lid " + pixelAt(mac, 112, -2))
        verify(near(pixelAt(findChild(orange.stage, "macPicture"), 112, -2), OrvoShellColor.orange.color), "orange lid")
    }

    function test_wallpaperSizeOnEachDevice_data() {
        return [{tag: "tablet", picture: "tabletPicture", width: 120, height: 180},
                {tag: "laptop", picture: "macPicture", width: 150, height: 102}]
    }
    function test_wallpaperSizeOnEachDevice(data) {
        // 1080 wide is capped at 580: the design scale is 580 / 1080.
        const connection = make({mood: OrvoConnectionMood.Connected})
        const stage = connection.stage
        const s = 580 / 1080
        fuzzy(stage.s, s, "scale")
        const wallpaper = findChild(findChild(stage, data.picture), "wallpaper")
        const topLeft = wallpaper.mapToItem(stage, 0, 0)
        const bottomRight = wallpaper.mapToItem(stage, wallpaper.width, wallpaper.height)
        fuzzy(bottomRight.x - topLeft.x, data.width * s, "width")
        fuzzy(bottomRight.y - topLeft.y, data.height * s, "height")
        // In the render: wallpaper just inside its left edge, the bezel just outside.
        const pixelAt = sampler()
        const midY = wallpaper.height / 2
        const bezel = data.picture === "tabletPicture" ? Qt.rgba(0.86, 0.91, 0.92, 1) : Qt.rgba(0.93, 0.95, 0.93, 1)
        verify(near(pixelAt(wallpaper, -3, midY), bezel), "bezel " + pixelAt(wallpaper, -3, midY))
        verify(!near(pixelAt(wallpaper, 3, midY), bezel), "wallpaper " + pixelAt(wallpaper, 3, midY))
    }

    function test_bothSchemesLookTheSame() {
        const connection = make()
        const tablet = findChild(connection.stage, "tabletPicture")
        const mac = findChild(connection.stage, "macPicture")
        const points = [[3, 100], [30, 40], [75, 105], [112, -2], [112, 150]]
        let pixelAt = sampler()
        const light = points.map(([x, y]) => [pixelAt(tablet, x, y), pixelAt(mac, x, y)])
        OrvoEnvironment.colorScheme = OrvoEnvironment.Dark
        pixelAt = sampler()
        const dark = points.map(([x, y]) => [pixelAt(tablet, x, y), pixelAt(mac, x, y)])
        for (let i = 0; i < points.length; ++i) {
            verify(Qt.colorEqual(light[i][0], dark[i][0]), "tablet " + points[i])
            verify(Qt.colorEqual(light[i][1], dark[i][1]), "laptop " + points[i])
        }
    }

    // Slot

    function test_theSlotsTapAreaIsItsRoundedRectangle() {
        let taps = 0
        const connection = make({rightDevice: OrvoStageRightDevice.AddMac, onAddMac: () => ++taps})
        const slot = findChild(connection.stage, "emptyMacSlot")
        mouseClick(slot, 9, 9)
        compare(taps, 1)
        mouseClick(slot, 2, 2)
        compare(taps, 1)
        mouseClick(slot, slot.width - 9, slot.height - 9)
        compare(taps, 2)
    }

    function test_theSlotWithoutAnActionDoesNothing() {
        const connection = make({rightDevice: OrvoStageRightDevice.AddMac})
        const slot = findChild(connection.stage, "emptyMacSlot")
        mouseClick(slot, slot.width / 2, slot.height / 2)
        verify(findChild(connection.stage, "emptyMacSlot").visible)
    }

    function test_theDashedBorderInEachAccent_data() {
        return OrvoShellColor.allCases.map(c => ({tag: c.rawValue, accent: c}))
    }
    function test_theDashedBorderInEachAccent(data) {
        const connection = make({rightDevice: OrvoStageRightDevice.AddMac, accent: data.accent})
        const border = findChild(findChild(connection.stage, "emptyMacSlot"), "border")
        verify(Qt.colorEqual(border.strokeColor, Qt.rgba(data.accent.color.r, data.accent.color.g, data.accent.color.b, 0.7)))
        compare(border.strokeWidth, 2)
        compare(border.dashPattern, [9, 7])
    }

    // Stage

    function test_progressFromTheMoodOrTheOverride_data() {
        return [{tag: "idle", mood: OrvoConnectionMood.Idle, override: null, progress: 0},
                {tag: "connecting", mood: OrvoConnectionMood.Connecting, override: null, progress: 0.25},
                {tag: "connected", mood: OrvoConnectionMood.Connected, override: null, progress: 1},
                {tag: "attention", mood: OrvoConnectionMood.Attention, override: null, progress: 0},
                {tag: "override", mood: OrvoConnectionMood.Connected, override: 0.5, progress: 0.5}]
    }
    function test_progressFromTheMoodOrTheOverride(data) {
        const connection = make({mood: data.mood, progressOverride: data.override})
        compare(connection.stage.progress, data.progress)
        compare(findChild(connection.stage, "glyph").progress, data.progress)
    }

    function test_placesAndLeansByProgressAtSeveralSizes_data() {
        return [{tag: "wide", width: 2000, progress: 0},
                {tag: "capped", width: 1080, progress: 0.25},
                {tag: "narrow", width: 400, progress: 1},
                {tag: "below zero", width: 500, progress: -0.5}]
    }
    function test_placesAndLeansByProgressAtSeveralSizes(data) {
        const connection = make({width: data.width, progressOverride: data.progress})
        const stage = connection.stage
        const stageWidth = Math.min(580, data.width)
        fuzzy(stage.width, stageWidth, "width")
        fuzzy(stage.height, stageWidth * 520 / 1080, "aspect")
        fuzzy(stage.mapToItem(connection, 0, 0).x, (data.width - stageWidth) / 2, "centred")
        const s = stageWidth / 1080
        const e = s * (560 - 224 * Math.min(Math.max(data.progress, 0), 1)) / 2
        const tablet = centreIn(findChild(stage, "tabletPicture"), stage)
        const mac = centreIn(findChild(stage, "macPicture"), stage)
        fuzzy(tablet.x, stage.width / 2 - e, "tablet x")
        fuzzy(mac.x, stage.width / 2 + e, "mac x")
        fuzzy(tablet.y, stage.height / 2, "tablet y")
        fuzzy(findChild(stage, "tabletPicture").rotation, (1 - data.progress) * -8, "tablet lean")
        fuzzy(findChild(stage, "macPicture").rotation, (1 - data.progress) * 6, "mac lean")
        fuzzy(findChild(stage, "tabletPicture").scale, s, "scale")
        // The names row spans the full width below the stage.
        const names = findChild(connection, "names")
        compare(names.width, data.width)
        fuzzy(names.y, stage.height + 12, "names below")
    }

    function test_identityUnderReduceMotion() {
        OrvoEnvironment.reduceMotion = true
        const connection = make({progressOverride: 0.504})
        const first = connection.stage
        connection.progressOverride = 0.509
        compare(connection.stage, first)  // within one hundredth: the same stage moves
        TestClock.advance(350)
        compare(first.progress, 0.509)
        connection.progressOverride = 0.52
        verify(connection.stage !== first)  // a new hundredth: a new stage fades in
        const fade = findChild(connection, "stageFade")
        compare(fade.current.opacity, 0)
        TestClock.advance(125)
        verify(fade.current.opacity > 0 && fade.current.opacity < 1)
        TestClock.advance(200)
        compare(fade.current.opacity, 1)
    }

    function test_withMotionTheStageKeepsItsIdentityAndMoves() {
        const connection = make({progressOverride: 0.2})
        const first = connection.stage
        connection.progressOverride = 0.9
        compare(connection.stage, first)
        TestClock.advance(325)
        verify(first.progress > 0.2 && first.progress < 0.9, first.progress)
        TestClock.advance(400)
        compare(first.progress, 0.9)
    }

    function test_arrivalOnFirstShowOnlyFromOne() {
        const none = make({arrivalTick: 0})
        verify(!none.stage.arrival.running)
        compare(none.stage.arrivalScale, 1)
        const shown = make({arrivalTick: 2})
        verify(shown.stage.arrival.running)
        compare(findChild(shown.stage, "macPicture").scale, shown.stage.s * 0.9)
        // Only the Mac picture moves.
        compare(findChild(shown.stage, "tabletPicture").scale, shown.stage.s)
        let peak = 0
        for (let t = 0; t < 800; t += 16) {
            TestClock.advance(16)
            peak = Math.max(peak, shown.stage.arrivalScale)
        }
        // The spring overshoots about 1 % and comes to rest.
        verify(peak > 1.005 && peak < 1.02, peak)
        compare(shown.stage.arrivalScale, 1)
        verify(!shown.stage.arrival.running)
    }

    function test_arrivalOnEachNewTick() {
        const connection = make({arrivalTick: 3})
        TestClock.advance(1000)
        verify(!connection.stage.arrival.running)
        connection.arrivalTick = 4
        verify(connection.stage.arrival.running)
        compare(connection.stage.arrivalScale, 0.9)
        TestClock.advance(1000)
        connection.arrivalTick = 0
        verify(!connection.stage.arrival.running)
    }

    function test_arrivalUnderReduceMotionFades() {
        OrvoEnvironment.reduceMotion = true
        const connection = make({arrivalTick: 1})
        const mac = findChild(connection.stage, "macPicture")
        compare(mac.opacity, 0)
        compare(connection.stage.arrivalScale, 1)
        TestClock.advance(150)
        verify(mac.opacity > 0 && mac.opacity < 1)
        TestClock.advance(200)
        compare(mac.opacity, 1)
    }

    function test_namesRow() {
        const plain = make()
        verify(!findChild(plain, "rightNotice").visible)
        const noticed = make({rightNotice: "正在连接…"})
        const name = findChild(noticed, "rightName")
        const notice = findChild(noticed, "rightNotice")
        verify(notice.visible)
        compare(notice.text, "正在连接…")
        fuzzy(notice.y, name.y + name.height + 5, "notice below")
        verify(noticed.implicitHeight > plain.implicitHeight)
    }

    function test_accessibility_data() {
        return [{tag: "mac", device: OrvoStageRightDevice.Mac, notice: null, names: "我的 iPad, 工作室 Mac", slot: false},
                {tag: "add mac", device: OrvoStageRightDevice.AddMac, notice: "未配对", names: "我的 iPad, 工作室 Mac, 未配对", slot: true}]
    }
    function test_accessibility(data) {
        const connection = make({rightDevice: data.device, rightNotice: data.notice})
        const elements = AccessibilityProbe.elements(connection)
        const expected = (data.slot ? [{name: "扫码添加 Mac", description: "打开相机扫描 Mac 助手上的配对码"}] : [])
                         .concat([{name: data.names, description: ""}])
        compare(elements.map(e => e.name), expected.map(e => e.name))
        compare(elements.map(e => e.description), expected.map(e => e.description))
    }
}
