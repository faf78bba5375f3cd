import QtQuick
import Zendrift.Design

// The steps as a list model keyed by their id: a step that keeps its id keeps its view (and its
// animations) when its other fields change; a new id is a new view.
ListModel {
    id: model

    function sync(nodes) {
        const rows = OrvoFirstConnectNodeItem.rows(nodes || [])
        for (let i = 0; i < rows.length; ++i) {
            let at = -1
            for (let j = i; j < count; ++j) {
                if (get(j).nodeId === rows[i].nodeId) {
                    at = j
                    break
                }
            }
            if (at < 0) {
                insert(i, rows[i])
            } else {
                if (at !== i) move(at, i, 1)
                set(i, rows[i])
            }
        }
        if (count > rows.length) remove(rows.length, count - rows.length)
    }
}
