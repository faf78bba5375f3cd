import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The paired iPads section over the fixture's connection setup.
PairedDevicesSection {
    width: 560
    setup: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
}
