#include "ZendriftController/Bridge/ModelBridge.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

namespace zd::controller {

void ModelBridge::prime() {
    const QMetaObject* meta = metaObject();
    const int first = ModelBridge::staticMetaObject.propertyCount();
    cache_.assign(std::size_t(meta->propertyCount() - first), QVariant());
    for (int i = first; i < meta->propertyCount(); ++i) cache_[std::size_t(i - first)] = meta->property(i).read(this);
}

void ModelBridge::sync() {
    // A change announced from inside an announcement is read once the current round is over.
    if (syncing_) {
        again_ = true;
        return;
    }
    syncing_ = true;
    do {
        again_ = false;
        const QMetaObject* meta = metaObject();
        const int first = ModelBridge::staticMetaObject.propertyCount();
        if (cache_.size() != std::size_t(meta->propertyCount() - first)) prime();
        std::vector<QMetaMethod> changed;
        for (int i = first; i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            QVariant value = property.read(this);
            auto& cached = cache_[std::size_t(i - first)];
            if (value == cached && value.typeId() == cached.typeId() && value.isNull() == cached.isNull()) continue;
            cached = std::move(value);
            if (property.hasNotifySignal()) {
                const QMetaMethod signal = property.notifySignal();
                bool listed = false;
                for (const auto& s : changed) listed = listed || s == signal;
                if (!listed) changed.push_back(signal);
            }
        }
        for (const auto& signal : changed) signal.invoke(this, Qt::DirectConnection);
    } while (again_);
    syncing_ = false;
}

}  // namespace zd::controller
