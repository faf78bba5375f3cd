import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The wireless update notice over the fixture's connection setup.
WirelessUpdateNotice {
    width: 420
    setup: ModelFixtures.connectionSetup(ModelFixtures.fixture.connectionSetup || {})
}
