// The simulated framework's preferences class: its getters answer from the "universal-control"
// service of the simulation folder at every call, and a preference the state leaves out is a
// getter the framework does not have.
#include <optional>
#include <string>

#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "UCPreferencesBridge/SimulatedFramework/ObjectTable.hpp"

namespace zd::ucsim {

namespace {

sim::UniversalControlState simulatedPreferences() {
    const auto stored = sim::SimStore::fromEnvironment().read(sim::UniversalControlState::service);
    return stored ? sim::UniversalControlState::fromJson(*stored) : sim::UniversalControlState::initial();
}

Method simulatedGetter(std::string selector, std::optional<bool> sim::UniversalControlState::*value) {
    Method m;
    m.selector = std::move(selector);
    m.returnType = "B";
    m.present = [value] { return (simulatedPreferences().*value).has_value(); };
    m.call = [value]() -> Answer { return (simulatedPreferences().*value).value_or(false) ? 1LL : 0LL; };
    return m;
}

[[maybe_unused]] const bool simulatedClassesInstalled = [] {
    Method shared;
    shared.selector = "sharedPreferences";
    shared.returnType = "@";
    shared.call = [] { return Answer{InstanceOf{"UVCPreferences"}}; };
    using State = sim::UniversalControlState;
    installClasses({Class{"UVCPreferences",
                          {shared},
                          {simulatedGetter("isSupported", &State::supported), simulatedGetter("enabled", &State::enabled),
                           simulatedGetter("magicEdgesEnabled", &State::magicEdges),
                           simulatedGetter("automation", &State::automaticReconnect)}}});
    return true;
}();

}  // namespace

}  // namespace zd::ucsim
