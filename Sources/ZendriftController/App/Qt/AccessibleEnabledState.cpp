/*
 * Registers an accessibility factory that wraps accessible Qt Quick items in an interface whose
 * state() adds the disabled flag. The same factory ties enabledChanged to a state-change event, so
 * a change is announced as well as readable.
 */
#include "ZendriftController/App/Qt/AccessibleEnabledState.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace zd::controller {
namespace {

class EnabledAwareItem : public QAccessibleQuickItem {
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleQuickItem::state();
        if (!item()->isEnabled()) s.disabled = true;
        return s;
    }
};

void announceEnabledChange(QQuickItem* item) {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    // In this event the flag says which state changed, not its new value, so it is set for
    // enabling too.
    changed.disabled = true;
    QAccessibleStateChangeEvent event(item, changed);
    QAccessible::updateAccessibility(&event);
}

// Asked with the most derived class name first, so it answers before Qt Quick's own factory,
// which waits for the name "QQuickItem".
QAccessibleInterface* enabledAwareFactory(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    // Null leaves the object to the other factories.
    if (!item || !QQuickItemPrivate::get(item)->isAccessible) return nullptr;
    auto* interface = new EnabledAwareItem(item);
    // The item is also the connection's context, so the captured pointer cannot outlive it.
    QObject::connect(item, &QQuickItem::enabledChanged, item, [item] { announceEnabledChange(item); });
    return interface;
}

}  // namespace

void installAccessibleEnabledState() {
    // The static's initializer runs once, so repeated calls add no second factory.
    static const bool installed = [] {
        QAccessible::installFactory(enabledAwareFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace zd::controller
