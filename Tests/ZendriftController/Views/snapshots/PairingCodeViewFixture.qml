import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The pairing code view at the panel's size over the fixture's connection setup.
PairingCodeView {
    width: 440
    height: 590
    setup: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
}
