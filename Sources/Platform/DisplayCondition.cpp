#include "Platform/DisplayCondition.hpp"

#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/SimStore.hpp"

namespace zd::platform {

DisplayCondition DisplayCondition::of(std::uint32_t display) {
    sim::registerBuiltInServices();
    try {
        const auto world = sim::SimStore::fromEnvironment().get<sim::DisplayWorldState>();
        if (const auto* d = world.find(display)) return DisplayCondition{d->online, d->active, d->asleep};
    } catch (const std::exception&) {
        // Without a readable simulation the display's condition is not known.
    }
    return {};
}

}  // namespace zd::platform
