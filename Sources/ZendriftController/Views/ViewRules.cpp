#include "ZendriftController/Views/ViewRules.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

namespace zd::controller {

void followNotifications(QObject* source, ModelBridge* target) {
    if (!source) return;
    const QMetaObject& base = ModelBridge::staticMetaObject;
    const QMetaMethod slot = base.method(base.indexOfSlot("sync()"));
    const QMetaObject* meta = source->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (p.hasNotifySignal()) QObject::connect(source, p.notifySignal(), target, slot, Qt::UniqueConnection);
    }
}

}  // namespace zd::controller
