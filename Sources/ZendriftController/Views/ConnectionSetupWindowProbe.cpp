/*
 * Follows the item's scene changes and setup changes, and passes the current window on to the
 * setup bridge. recorded_ remembers what was written, so release() can tell its own entry from
 * another probe's.
 */
#include "ZendriftController/Views/ConnectionSetupWindowProbe.hpp"

#include <QQuickWindow>

namespace zd::controller {

ConnectionSetupWindowProbe::ConnectionSetupWindowProbe(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, false);
}

ConnectionSetupWindowProbe::~ConnectionSetupWindowProbe() { release(); }

void ConnectionSetupWindowProbe::setSetup(QObject* setup) {
    auto* bridge = qobject_cast<ConnectionSetupBridge*>(setup);
    if (bridge == setup_) return;
    // Has to run while setup_ is still the old bridge, or that one would keep the window.
    release();
    setup_ = bridge;
    Q_EMIT setupChanged();
    // An item already in a window gets no scene change now, so the new setup is told here.
    if (window()) record(window());
}

void ConnectionSetupWindowProbe::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change != ItemSceneChange) return;
    // Leaving a window is going away from it: only the probe's own reference is cleared.
    if (value.window)
        record(value.window);
    else
        release();
}

void ConnectionSetupWindowProbe::record(QWindow* window) {
    recorded_ = window;
    if (setup_) setup_->setSharingProbeWindow(window);
}

void ConnectionSetupWindowProbe::release() {
    // If this probe recorded window A and another has since recorded B, the comparison fails and B
    // stays.
    if (setup_ && setup_->sharingProbeWindow() == recorded_.data()) setup_->setSharingProbeWindow(nullptr);
    recorded_ = nullptr;
}

}  // namespace zd::controller
