import QtQuick
import Zendrift.Design
import Zendrift.Views
import Zendrift.Testing

// The settings groups one under another over the fixture's app model, as a sheet places them.
Rectangle {
    id: page

    readonly property var fixture: ModelFixtures.fixture
    readonly property var model: ModelFixtures.appModel(fixture.appModel || {})
    readonly property int scheme: OrvoEnvironment.colorScheme

    width: 540
    implicitHeight: column.implicitHeight + 40
    color: scheme === OrvoEnvironment.Dark ? Qt.rgba(29 / 255, 37 / 255, 41 / 255, 1) : Qt.rgba(247 / 255, 246 / 255, 242 / 255, 1)

    QtObject {
        id: engine
        property var snapshot: ({virtualReady: page.fixture.virtualReady === true})
    }

    Column {
        id: column
        x: 20
        y: 20
        width: parent.width - 40
        spacing: 16

        AppearanceColorGroup { width: parent.width }
        AccessibilityPermissionGroup { width: parent.width; model: page.model }
        SpareDisplaySettingsGroup { width: parent.width; model: page.model; engine: engine; showsHeading: page.fixture.showsHeading === true }
        SpareDisplayRatioSettingsGroup { width: parent.width; model: page.model; highlighted: page.fixture.highlighted === true }
        AdvancedDisplaySettingsGroup { width: parent.width; model: page.model; isExpanded: true }
        AutomaticConnectionSettings { width: parent.width; model: page.model; showsHeading: page.fixture.showsHeading === true }
    }
}
