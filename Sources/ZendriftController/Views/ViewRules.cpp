/*
 * Connects a rule object to the notify signals of its source through Qt's meta-object system, and
 * picks the line that tells of a failed update.
 */
#include "ZendriftController/Views/ViewRules.hpp"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QVariant>

namespace zd::controller {

void followNotifications(QObject* source, ModelBridge* target) {
    if (!source) return;
    const QMetaObject& base = ModelBridge::staticMetaObject;
    const QMetaMethod slot = base.method(base.indexOfSlot("sync()"));
    const QMetaObject* meta = source->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        // Several properties may share one notify signal; the unique connection keeps one emission
        // from running sync() once for each of them.
        if (p.hasNotifySignal()) QObject::connect(source, p.notifySignal(), target, slot, Qt::UniqueConnection);
    }
}

QString updateFailureLine(const QObject* updater) {
    if (!updater) return {};
    const QVariant failure = updater->property("lastFailure");
    if (failure.isNull() || failure.toString().isEmpty()) return {};
    const QString status = updater->property("statusText").toString();
    return status.isEmpty() ? failure.toString() : status;
}

}  // namespace zd::controller
