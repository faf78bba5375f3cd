/*
 * Finds changed properties by reading them through the meta-object and comparing them with cache_.
 * The sync functions mark slots in pending_; flush reads the marked ones and invokes their notify
 * signals. Slots are numbered from the subclass's first property: with first at 1, property 3 uses
 * slot 2.
 */
#include "ZendriftController/Bridge/ModelBridge.hpp"

#include <QMetaMethod>
#include <QMetaProperty>

#include <algorithm>
#include <utility>

namespace zd::controller {

void ModelBridge::prime() {
    // metaObject() is virtual: inside the base constructor it would not yet show the subclass's
    // properties.
    const QMetaObject* meta = metaObject();
    const int first = ModelBridge::staticMetaObject.propertyCount();
    cache_.assign(std::size_t(meta->propertyCount() - first), QVariant());
    pending_.assign(cache_.size(), false);
    for (int i = first; i < meta->propertyCount(); ++i) cache_[std::size_t(i - first)] = meta->property(i).read(this);
}

bool ModelBridge::sized() {
    const auto count = std::size_t(metaObject()->propertyCount() - ModelBridge::staticMetaObject.propertyCount());
    if (cache_.size() == count) return true;
    prime();
    return false;
}

void ModelBridge::sync() {
    sized();
    pending_.assign(cache_.size(), true);
    flush();
}

void ModelBridge::syncProperties(const std::vector<int>& properties) {
    // Freshly primed, every property is read anyway.
    if (!sized()) pending_.assign(cache_.size(), true);
    const int first = ModelBridge::staticMetaObject.propertyCount();
    for (const int i : properties)
        if (i >= first && std::size_t(i - first) < pending_.size()) pending_[std::size_t(i - first)] = true;
    flush();
}

void ModelBridge::flush() {
    // A nested call leaves its marks for the loop already running.
    if (syncing_) return;
    syncing_ = true;
    const QMetaObject* meta = metaObject();
    const int first = ModelBridge::staticMetaObject.propertyCount();
    while (std::find(pending_.begin(), pending_.end(), true) != pending_.end()) {
        // Marks are taken before reading, so those set by slots go to the next round.
        const std::vector<bool> round = std::exchange(pending_, std::vector<bool>(pending_.size(), false));
        std::vector<QMetaMethod> changed;
        for (int i = first; i < meta->propertyCount(); ++i) {
            if (!round[std::size_t(i - first)]) continue;
            const QMetaProperty property = meta->property(i);
            QVariant value = property.read(this);
            auto& cached = cache_[std::size_t(i - first)];
            // QVariant can call true and 1 equal, so type and nullness are compared too.
            if (value == cached && value.typeId() == cached.typeId() && value.isNull() == cached.isNull()) continue;
            cached = std::move(value);
            if (property.hasNotifySignal()) {
                const QMetaMethod signal = property.notifySignal();
                bool listed = false;
                // Properties sharing a notify signal fire it once per round.
                for (const auto& s : changed) listed = listed || s == signal;
                if (!listed) changed.push_back(signal);
            }
        }
        for (const auto& signal : changed) signal.invoke(this, Qt::DirectConnection);
    }
    syncing_ = false;
}

}  // namespace zd::controller
