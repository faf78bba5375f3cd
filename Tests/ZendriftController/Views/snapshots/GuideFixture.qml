import QtQuick
import Zendrift.Views
import Zendrift.Testing

// The accessibility guide's content at its panel's size, in the fixture's state.
AccessibilityGuideContent {
    width: 400
    height: 300
    access: ModelFixtures.fixture.access
}
