import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The setup wizard over the fixture's app model and connection setup.
SetupView {
    model: WizardFixtures.appModel(ModelFixtures.fixture.wizard || {})
    connections: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
    Component.onCompleted: {
        if (ModelFixtures.fixture.expandHelp) rules.showHelp = true
        if (ModelFixtures.fixture.expandConditions) rules.showRuntimeConditions = true
    }
}
