#pragma once

// What the views' rule objects share: they derive their values from adapters and re-read them
// whenever one of those announces a change.

#include <QObject>
#include <QString>

#include <string_view>

#include "ZendriftController/Bridge/ModelBridge.hpp"

namespace zd::controller {

// Every NOTIFY of source runs target's sync(); nothing for a null source.
void followNotifications(QObject* source, ModelBridge* target);

// One of the views' own texts.
inline QString viewText(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace zd::controller
