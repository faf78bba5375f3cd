// Renders views offscreen to PNG files for review.
#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)

int main(int argc, char** argv) { return zd::ui::snapshotMain(argc, argv); }
