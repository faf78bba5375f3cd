import QtQuick
import Zendrift.Design

// Shows one instance of delegate per key: a new key inserts a new instance that fades in while the
// old one fades out and goes. Whatever else changes keeps the instance.
Item {
    id: fade

    property var key
    property Component delegate
    property int duration: 300
    property Item current: null

    function replace(animated) {
        if (!delegate) return
        const old = current
        const slot = slotComponent.createObject(fade, {opacity: animated ? 0 : 1})
        delegate.createObject(slot)
        current = slot
        if (animated) slot.fadeIn.start()
        if (old) {
            if (animated) old.fadeOut.start()
            else old.destroy()
        }
    }

    onKeyChanged: if (current) replace(true)
    Component.onCompleted: replace(false)

    Component {
        id: slotComponent
        Item {
            id: slot
            width: fade.width
            height: fade.height
            readonly property alias fadeIn: fadeIn
            readonly property alias fadeOut: fadeOut
            NumberAnimation {
                id: fadeIn
                target: slot
                property: "opacity"
                to: 1
                duration: fade.duration
                easing.type: Easing.Bezier
                easing.bezierCurve: OrvoMotion.easeInOut
            }
            NumberAnimation {
                id: fadeOut
                target: slot
                property: "opacity"
                to: 0
                duration: fade.duration
                easing.type: Easing.Bezier
                easing.bezierCurve: OrvoMotion.easeInOut
                onFinished: slot.destroy()
            }
        }
    }
}
