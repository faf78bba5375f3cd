// Renders the controller's views offscreen to PNG files for review.
#include <QtQml/qqmlextensionplugin.h>

#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"

Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)

int main(int argc, char** argv) { return zd::ui::snapshotMain(argc, argv); }
