// The accessibility interface over the simulated settings application, and the URL opener that
// starts it.
#include <gtest/gtest.h>

#include <memory>

#include "Platform/Accessibility.hpp"
#include "Platform/Workspace.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/Workspace.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd::platform {
namespace {

using ValueKind = AccessibilityValue::Kind;

// Each test has a simulation folder of its own, and delays are measured on a virtual clock, so
// they pass without waiting.
class SettingsApplication : public ::testing::Test {
protected:
    SettingsApplication() { sim::registerBuiltInServices(); }
    // The elements below one, in order.
    static std::vector<AccessibilityElement> children(const AccessibilityElement& e) {
        auto r = e.attribute("AXChildren");
        EXPECT_EQ(r.error, ax::success);
        return r.value.elements;
    }
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zd-settings-test-");
    zd::testing::ScopedEnv simEnv{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    sim::SimStore store{folder.path() / "sim"};
    zd::test::VirtualClock clock;
    // Shares the pointer without owning it: the empty owner means that nothing deletes the member.
    // The clock must therefore be declared above and outlive the elements that use it.
    std::shared_ptr<Clock> sharedClock{std::shared_ptr<Clock>(), &clock};
};

TEST_F(SettingsApplication, TheOpenerRecordsThePageAndStartsTheSettings) {
    EXPECT_EQ(runningApplication("com.apple.systempreferences"), std::nullopt);
    const std::string page = "x-apple.systempreferences:com.apple.Displays-Settings.extension";
    EXPECT_TRUE(openURL(page, {}));
    EXPECT_TRUE(openURL("https://example.invalid/help", {}));
    EXPECT_EQ(store.get<sim::WorkspaceState>().opened, (std::vector<std::string>{page, "https://example.invalid/help"}));
    // The process number the simulation gives its settings application; applicationElement takes
    // the same one below.
    EXPECT_EQ(runningApplication("com.apple.systempreferences"), 4242);
    // The web address was opened later but is only recorded; the page shown is still the settings
    // one.
    EXPECT_EQ(store.get<sim::UniversalControlState>().page, page);
    EXPECT_EQ(runningApplication("com.apple.finder"), std::nullopt);

    // Without a simulation there is no settings application to open.
    zd::testing::ScopedEnv noSim("ZENDRIFT_SIM_ROOT", nullptr);
    EXPECT_FALSE(openURL(page, {}));
}

TEST_F(SettingsApplication, ReadsAnswerFromTheCopyAndActionsPersist) {
    auto state = sim::UniversalControlState::initial();
    state.running = true;
    state.windows = {sim::displaysWindow({}, {sim::menuRow("iPad")})};
    // The path leads from the window through its group to the third child, the pop-up button. The
    // last row of its menu gets a delay of 3 s between a press and its mark.
    state.windows[0].children[0].children[2].menu[0].children.back().toggleDelay = 3;
    store.put(state);

    // An element can be made for an unknown process; the error only appears when it is read.
    EXPECT_EQ(applicationElement(99, sharedClock).attribute("AXWindows").error, ax::cannotComplete);
    const auto app = applicationElement(4242, sharedClock);
    const auto windows = app.attribute("AXWindows");
    ASSERT_EQ(windows.error, ax::success);
    ASSERT_EQ(windows.value.elements.size(), 1u);
    const auto window = windows.value.elements[0];
    EXPECT_EQ(window.attribute("AXTitle").value.text, "显示器");
    // Two kinds of absence: a known attribute without a value here, and a name the element does
    // not support below.
    EXPECT_EQ(window.attribute("AXHelp").error, ax::noValue);
    EXPECT_EQ(window.attribute("AXSomething").error, ax::attributeUnsupported);
    const auto popUp = children(children(window)[0])[2];
    EXPECT_EQ(popUp.attribute("AXIdentifier").value.text, "plus");
    // The rows are already in the state, but a closed pop-up does not show its menu as a child.
    EXPECT_EQ(children(popUp).size(), 0u);

    // The press opens the menu in this copy and for the next one.
    EXPECT_EQ(popUp.perform("AXPress"), ax::success);
    ASSERT_EQ(children(popUp).size(), 1u);
    const auto menu = children(popUp)[0];
    EXPECT_EQ(menu.attribute("AXRole").value.text, "AXMenu");
    // The press was also written to the store, which is how an element made later finds the menu
    // open.
    EXPECT_TRUE(store.get<sim::UniversalControlState>().windows[0].children[0].children[2].menuOpen);
    const auto row = children(menu).back();
    EXPECT_EQ(row.attribute("AXMenuItemMarkChar").error, ax::noValue);

    // A row press closes the menu and shows its mark after the delay, to later copies.
    EXPECT_EQ(row.perform("AXPress"), ax::success);
    EXPECT_FALSE(store.get<sim::UniversalControlState>().windows[0].children[0].children[2].menuOpen);
    // 2 of the 3 s have passed, so the row must not be marked yet.
    clock.moveTo(clock.uptimeNanoseconds() + std::chrono::seconds(2));
    // An element answers from the copy taken when it was made, so a new one is needed to see what
    // time has changed.
    auto later = applicationElement(4242, sharedClock);
    auto path = children(children(children(later)[0])[0])[2];
    // The row press closed the menu, so it has to be opened again before its rows can be read.
    EXPECT_EQ(path.perform("AXPress"), ax::success);
    EXPECT_EQ(children(children(path)[0]).back().attribute("AXMenuItemMarkChar").error, ax::noValue);
    // This completes the 3 s. The menu was left open in the store, so the next copy shows its rows
    // without another press.
    clock.moveTo(clock.uptimeNanoseconds() + std::chrono::seconds(1));
    later = applicationElement(4242, sharedClock);
    path = children(children(children(later)[0])[0])[2];
    const auto mark = children(children(path)[0]).back().attribute("AXMenuItemMarkChar");
    EXPECT_EQ(mark.error, ax::success);
    EXPECT_EQ(mark.value.kind, ValueKind::text);
    EXPECT_EQ(mark.value.text, "✓");
    // Cancelling is an action of the menu and closes it; the window below does not offer it.
    EXPECT_EQ(children(path)[0].perform("AXCancel"), ax::success);
    EXPECT_TRUE(children(path).empty());
    EXPECT_EQ(window.perform("AXCancel"), ax::actionUnsupported);
}

TEST_F(SettingsApplication, KnobsMakeTheFailuresHappen) {
    auto state = sim::UniversalControlState::initial();
    state.running = true;
    // Only reading AXWindows fails with this; the window can still be reached through the
    // application's children, as the test does next.
    state.windowsError = ax::apiDisabled;
    // The parent still lists an unresponsive element, but reading or pressing the element itself
    // cannot complete.
    state.windows[0].children[0].unresponsive = true;
    // Built straight from the state, without going through the store.
    auto app = simulatedApplication(state, sharedClock);
    EXPECT_EQ(app.attribute("AXWindows").error, ax::apiDisabled);
    const auto group = children(children(app)[0])[0];
    EXPECT_EQ(group.attribute("AXChildren").error, ax::cannotComplete);
    EXPECT_EQ(group.perform("AXPress"), ax::cannotComplete);
}

}  // namespace
}  // namespace zd::platform
