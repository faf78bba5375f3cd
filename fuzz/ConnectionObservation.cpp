// fuzz-deps: zd_shared
// A status reply's observation meets arbitrary bytes: decoding may refuse, never crash, and what
// decodes can be narrowed, classified and written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Shared/Status/ConnectionObservation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::shared::ConnectionObservation;
    ConnectionObservation observation;
    try {
        observation = ConnectionObservation::fromJson(
            zd::json::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const zd::DecodeError&) {
        return 0;
    }
    for (const auto& target :
         {std::optional<std::string>(), observation.sidecarTargetID, observation.universalTargetID}) {
        const auto scoped = observation.scoped(target);
        for (double elapsed : {0.0, 1.0, 14.0}) (void)zd::shared::observedConnection(scoped, elapsed);
    }
    (void)observation.macSidecarActive();
    (void)zd::json::dumpCompact(observation.toJson());
    return 0;
}
