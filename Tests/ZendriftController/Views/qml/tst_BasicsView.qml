import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views

TestCase {
    id: testCase
    name: "BasicsView"
    width: 700
    height: 300
    when: windowShown
    visible: true

    Component {
        id: basicsView
        BasicsView {}
    }

    function cleanup() { OrvoEnvironment.reset() }

    function texts(view) {
        return ["title", "support", "edges", "note", "readError"].map(name => findChild(view, name))
    }

    function test_linesAndWords_data() {
        return [
            {tag: "all read", basics: {supported: true, enabled: false, magicEdges: true, automaticReconnect: false},
             support: "设备支持：支持\u3000通用控制：已关闭", edges: "推过边缘：已开启\u3000自动重连接口读值：已关闭",
             error: undefined},
            {tag: "none read", basics: {readError: "系统框架无法加载"},
             support: "设备支持：无法读取\u3000通用控制：无法读取", edges: "推过边缘：无法读取\u3000自动重连接口读值：无法读取",
             error: "系统框架无法加载"},
            {tag: "mixed", basics: {supported: false, enabled: true, magicEdges: null, automaticReconnect: true,
                                    readError: "系统基础检查接口发生变化"},
             support: "设备支持：不支持\u3000通用控制：已开启", edges: "推过边缘：无法读取\u3000自动重连接口读值：已开启",
             error: "系统基础检查接口发生变化"},
            {tag: "optional values missing", basics: {supported: true, enabled: true},
             support: "设备支持：支持\u3000通用控制：已开启", edges: "推过边缘：无法读取\u3000自动重连接口读值：无法读取",
             error: undefined},
        ]
    }
    function test_linesAndWords(data) {
        const view = createTemporaryObject(basicsView, testCase, {basics: data.basics})
        const [title, support, edges, note, error] = texts(view)
        compare(title.text, "基础检查 · 直接读取，无需打开设置")
        compare(support.text, data.support)
        compare(edges.text, data.edges)
        compare(note.text, "自动重连接口读值可能与系统界面不同；不用于判断当前是否连接。")
        compare(error.visible, data.error !== undefined)
        if (data.error !== undefined) compare(error.text, data.error)
        // The error line is the only one in orange; the others are secondary.
        const scheme = OrvoEnvironment.colorScheme
        for (const line of [title, support, edges, note])
            verify(Qt.colorEqual(line.color, OrvoSystemColors.secondary(scheme)), line.objectName)
        verify(Qt.colorEqual(error.color, OrvoSystemColors.orange(scheme)))
    }

    function test_layoutAndFonts() {
        const view = createTemporaryObject(basicsView, testCase,
                                           {basics: {supported: true, enabled: true, readError: "x"}})
        const lines = texts(view)
        for (let i = 0; i < lines.length; ++i) {
            compare(lines[i].x, 0)
            if (i > 0) fuzzyCompare(lines[i].y, lines[i - 1].y + lines[i - 1].height + 7, 0.01)
        }
        compare(lines[0].font.weight, Font.DemiBold)
        const caption = OrvoTextStyles.font(OrvoTextStyles.Caption, Font.Normal, OrvoEnvironment.textSize)
        for (const line of lines) compare(line.font.pixelSize > 0 ? line.font.pixelSize : line.font.pointSize,
                                          caption.pixelSize > 0 ? caption.pixelSize : caption.pointSize)
        for (let i = 1; i < lines.length; ++i) compare(lines[i].font.weight, caption.weight)
        // Without an error the column ends at the note.
        view.basics = {supported: true, enabled: true}
        tryCompare(view, "height", lines[3].y + lines[3].height)
    }

    function test_followsANewReadingAndTheScheme() {
        const view = createTemporaryObject(basicsView, testCase, {basics: {readError: "系统框架无法加载"}})
        const [title, support, edges, note, error] = texts(view)
        verify(error.visible)
        view.basics = {supported: true, enabled: false, magicEdges: false, automaticReconnect: true}
        compare(support.text, "设备支持：支持\u3000通用控制：已关闭")
        verify(!error.visible)
        OrvoEnvironment.colorScheme = OrvoEnvironment.Dark
        verify(Qt.colorEqual(support.color, OrvoSystemColors.secondary(OrvoEnvironment.Dark)))
    }

    function test_outsideTextStaysPlain() {
        const view = createTemporaryObject(basicsView, testCase, {basics: {readError: "<b>原因</b> & <img src='x'>"}})
        const error = findChild(view, "readError")
        compare(error.textFormat, Text.PlainText)
        compare(error.text, "<b>原因</b> & <img src='x'>")
    }
}
