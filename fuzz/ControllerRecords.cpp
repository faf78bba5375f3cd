// fuzz-deps: zd_controller_core
// Every controller record decoder meets arbitrary text: it may refuse, never crash.
#include <cstddef>
#include <cstdint>

#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "fuzz/TryDecode.hpp"

// Parses the input once as JSON and offers the same value to eight record decoders in turn,
// whatever shape it has; text that does not parse ends the run before them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto j = zd::fuzz::parseJson(data, size);
    if (!j) return 0;
    using namespace zd::core;
    using zd::fuzz::tryDecode;
    // The decoded values are dropped, and no call uses another's result.
    tryDecode<ConnectionSnapshot>(*j);
    tryDecode<UniversalControlBasics>(*j);
    tryDecode<ControllerFailure>(*j);
    tryDecode<Event>(*j);
    tryDecode<Device>(*j);
    tryDecode<DisplayRecord>(*j);
    tryDecode<DriftMode>(*j);
    tryDecode<LinkState>(*j);
    return 0;
}
