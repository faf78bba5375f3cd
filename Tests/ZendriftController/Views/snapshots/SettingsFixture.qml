import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The settings sheet over the fixture's app model and connection setup, with an updater stand-in.
DeviceSettingsView {
    model: WizardFixtures.appModel(ModelFixtures.fixture.wizard || {})
    connections: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
    updater: QtObject {
        readonly property bool isDeferringInstall: ModelFixtures.fixture.deferringInstall || false
        readonly property var lastFailure: ModelFixtures.fixture.updateFailure || null
        readonly property string statusText: ModelFixtures.fixture.updateFailure || ""
    }
}
