#pragma once

// What the views' rule objects share: they derive their values from adapters and re-read them
// whenever one of those announces a change.

#include <QObject>
#include <QPointer>
#include <QString>

#include <string_view>

#include "ZendriftController/Bridge/ModelBridge.hpp"

namespace zd::controller {

// Every NOTIFY of source runs target's sync(); nothing for a null source.
void followNotifications(QObject* source, ModelBridge* target);

// Puts source in slot, following it instead of the one before; false when it was there already.
template <class T>
bool replaceSource(QPointer<T>& slot, T* source, ModelBridge* target) {
    if (source == slot) return false;
    if (slot) QObject::disconnect(slot, nullptr, target, nullptr);
    slot = source;
    followNotifications(slot, target);
    return true;
}

// The updater's last failure as the sheets show it (its status line, which names the failure),
// empty while it has none; any object with lastFailure and statusText (the updater's adapter).
QString updateFailureLine(const QObject* updater);

// One of the views' own texts.
inline QString viewText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace zd::controller
