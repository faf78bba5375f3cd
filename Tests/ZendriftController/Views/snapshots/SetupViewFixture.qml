import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The connection setup view over the fixture's connection setup.
ConnectionSetupView {
    width: 560
    setup: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
}
