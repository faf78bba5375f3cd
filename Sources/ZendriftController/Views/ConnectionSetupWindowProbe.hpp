#pragma once

// A zero-size item the setup view carries: it keeps the connection setup's window reference
// pointing at the window that shows the view, so that the pairing panel opens on that window's
// screen and the periodic check knows whether the view can be seen. It clears the reference only
// while it is its own, so a probe going away never clears what a newer probe recorded.

#include <QPointer>
#include <QQuickItem>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"

namespace zd::controller {

class ConnectionSetupWindowProbe : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* setup READ setup WRITE setSetup NOTIFY setupChanged)

public:
    explicit ConnectionSetupWindowProbe(QQuickItem* parent = nullptr);
    ~ConnectionSetupWindowProbe() override;

    QObject* setup() const { return setup_; }
    void setSetup(QObject* setup);

Q_SIGNALS:
    void setupChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void record(QWindow* window);
    // Clears the reference when it is this probe's.
    void release();

    QPointer<ConnectionSetupBridge> setup_;
    // The window this probe last recorded.
    QPointer<QWindow> recorded_;
};

}  // namespace zd::controller
