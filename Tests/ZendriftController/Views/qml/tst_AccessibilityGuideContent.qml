import QtQuick
import QtTest
import Zendrift.Design
import Zendrift.Views

// The accessibility guide's content in its 400 × 300 panel: in each of the three states the
// heading, the text, the buttons and the footer lie wholly inside the panel, nothing scrolls.
TestCase {
    id: testCase
    name: "AccessibilityGuideContent"
    width: 400
    height: 300
    when: windowShown
    visible: true

    Component { id: guideComponent; AccessibilityGuideContent { width: 400; height: 300 } }

    function cleanup() { OrvoEnvironment.reset() }

    function test_everythingFitsThePanel_data() {
        return [
            {tag: "available", access: {state: "available", title: "辅助功能检查通过",
                                        detail: "当前可以读取系统界面。连接时还会核验具体的键鼠控制结果。"},
             buttons: ["continueButton"]},
            {tag: "permissionRequired", access: {state: "permissionRequired", title: "需要开启辅助功能", detail: ""},
             buttons: ["openSettings", "revealApplication"]},
            {tag: "unavailable", access: {state: "unavailable", title: "暂时无法确认辅助功能状态",
                                          detail: "请重新检查；若刚修改过权限而状态仍未更新，请保存设置后重新打开助手。"},
             buttons: ["openSettings", "revealApplication"]},
        ]
    }
    function test_everythingFitsThePanel(data) {
        for (const scheme of [OrvoEnvironment.Light, OrvoEnvironment.Dark]) {
            OrvoEnvironment.colorScheme = scheme
            const guide = createTemporaryObject(guideComponent, testCase, {access: data.access})
            waitForRendering(guide)
            const panel = Qt.rect(0, 0, guide.width, guide.height)
            const names = ["guideTitle", "guideMessage", "guideNote", "guideFooter"].concat(data.buttons)
            if (data.access.state !== "available") names.push("dragCard")
            for (const name of names) {
                const item = findChild(guide, name)
                verify(item && item.visible, name)
                const r = item.mapToItem(guide, 0, 0, item.width, item.height)
                verify(r.x >= panel.x && r.y >= panel.y && r.x + r.width <= panel.width + 0.5
                       && r.y + r.height <= panel.height + 0.5,
                       data.tag + ": " + name + " ends at " + (r.y + r.height) + " of " + panel.height)
            }
            verify(!findChild(guide, "guideScroll").interactive, data.tag + ": the content needs no scrolling")
        }
    }
}
