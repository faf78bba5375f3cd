import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The setup wizard over the fixture's app model and connection setup, with an updater stand-in.
SetupView {
    model: WizardFixtures.appModel(ModelFixtures.fixture.wizard || {})
    connections: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
    updater: QtObject {
        readonly property bool isDeferringInstall: ModelFixtures.fixture.deferringInstall || false
        readonly property var lastFailure: ModelFixtures.fixture.updateFailure || null
        readonly property string statusText: ModelFixtures.fixture.updateFailure || ""
    }
    Component.onCompleted: {
        if (ModelFixtures.fixture.expandHelp) rules.showHelp = true
        if (ModelFixtures.fixture.expandConditions) rules.showRuntimeConditions = true
    }
}
