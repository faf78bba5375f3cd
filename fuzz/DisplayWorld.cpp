// fuzz-deps: zd_simworld
// The simulated display world's state file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SimWorld/DisplayWorld.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd;
    try {
        const auto state = sim::DisplayWorldState::fromJson(
            json::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
        // What was accepted is written back and read as the same state.
        if (!(sim::DisplayWorldState::fromJson(state.toJson()) == state)) __builtin_trap();
        auto copy = state;
        copy.normalize();
        (void)copy.mainDisplay();
    } catch (const DecodeError&) {
    }
    return 0;
}
