import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Testing

TestCase {
    id: testCase
    name: "ConnectionGlyph"
    width: 600
    height: 300
    when: windowShown
    visible: true

    Component {
        id: glyphComponent
        OrvoR7ConnectionGlyph {
            width: 540
            height: 260
            accent: OrvoShellColor.green
            Behavior on progress {
                NumberAnimation { duration: 650 }
            }
        }
    }

    function init() { OrvoEnvironment.reset() }

    function test_theSchemePicksTheInk_data() {
        return [{tag: "light", scheme: OrvoEnvironment.Light, ink: "#548367"},
                {tag: "dark", scheme: OrvoEnvironment.Dark, ink: "#b6d7be"}]
    }
    function test_theSchemePicksTheInk(data) {
        const glyph = createTemporaryObject(glyphComponent, testCase)
        OrvoEnvironment.colorScheme = data.scheme
        // Scale 0.5: the left ring's centre at x 130, its right edge's centre line at 232.
        const image = grabImage(glyph)
        verify(Qt.colorEqual(image.pixel(232, 130), data.ink), image.pixel(232, 130) + " is not " + data.ink)
        verify(!Qt.colorEqual(image.pixel(130, 130), data.ink))
    }

    function test_progressAnimatesThroughEveryValue() {
        const glyph = createTemporaryObject(glyphComponent, testCase)
        glyph.progress = 1
        TestClock.advance(320)
        verify(glyph.progress > 0.3 && glyph.progress < 0.7, glyph.progress)
        TestClock.advance(400)
        compare(glyph.progress, 1)
    }
}
