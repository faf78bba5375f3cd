#pragma once
// The design's and the views' static QML plugins, imported once per translation unit (sources
// compiled together share one import).
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)
