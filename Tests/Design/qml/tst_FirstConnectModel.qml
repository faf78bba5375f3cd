import QtQuick
import QtTest
import Zendrift.Design

TestCase {
    name: "FirstConnectModel"

    Component {
        id: marked
        Item {
            width: 40
            height: 20
            OrvoFirstConnectTransition.source: OrvoFirstConnectZoomSource.make(OrvoFirstConnectTransitionID.mac, "stage")
            OrvoFirstConnectTransition.zoom: null
        }
    }

    function test_recordsFromQml() {
        const a = OrvoFirstConnectNodeItem.make("a", "配对", OrvoFirstConnectNodePhase.Failed, "超时")
        compare(a.id, "a")
        compare(a.phase, OrvoFirstConnectNodePhase.Failed)
        compare(OrvoFirstConnectAccessibility.value([a, {id: "b", title: "连接", phase: "pending", statusText: "x"}]),
                "配对失败，超时；连接未开始")
        compare(OrvoFirstConnectAccessibility.phaseLabel(OrvoFirstConnectNodePhase.Complete), "完成")
        compare(OrvoFirstConnectTransitionID.emptyMacSeat, "orvo.stage.empty-mac")
    }

    function test_transitionMarksChangeNothing() {
        const item = createTemporaryObject(marked, this)
        compare(item.OrvoFirstConnectTransition.source.id, "orvo.stage.mac")
        compare(item.OrvoFirstConnectTransition.source.space, "stage")
        compare(item.width, 40)
        compare(item.height, 20)
    }
}
