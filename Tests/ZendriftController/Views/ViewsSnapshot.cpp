// Renders the controller's views offscreen to PNG files for review, over fixture models.
#include <QtQml/qqmlextensionplugin.h>

#include "Tests/Fixtures/ui-snapshot/UiHarness.hpp"
#include "Tests/ZendriftController/Views/ModelFixtures.hpp"

Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)

int main(int argc, char** argv) {
    zd::controller::testing::ModelFixtures::install();
    return zd::ui::snapshotMain(argc, argv);
}
