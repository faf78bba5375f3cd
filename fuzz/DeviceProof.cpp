// fuzz-deps: zd_shared
// The 53-byte device proof a client sends right after the handshake of a per-device link.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "Shared/Trust/DeviceProof.hpp"

namespace {

using namespace zd::shared;

// The seed corpus holds proofs made with these keys over this exporter.
const PairingRegistry& registry() {
    static const PairingRegistry r = [] {
        PairingRegistry reg("0123456789abcdef");
        for (int n = 1; n <= 2; ++n) {
            std::string id = "a00000000000000" + std::to_string(n);
            reg.devices.push_back(PairedDevice{id, zd::Data(32, static_cast<std::uint8_t>(n)), "iPad", std::nullopt,
                                               zd::Date::fromReference(700000000), std::nullopt, false, true,
                                               std::nullopt, std::nullopt});
        }
        return reg;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const zd::Data exporter(32, 0x5A);
    const auto message = DeviceProof::parse(input);
    if (message && !DeviceProof::looksLikeProofPrefix(input)) std::abort();
    const auto admitted = DeviceProof::verify(input, exporter, registry());
    if (admitted) {
        // Only the exact bytes the record's key makes are admitted.
        if (!message || message->deviceID != *admitted) std::abort();
        const auto& record = registry().devices[*admitted == registry().devices[0].deviceID ? 0 : 1];
        const auto expected = DeviceProof::make(*admitted, record.key, exporter);
        if (!expected || !std::equal(expected->begin(), expected->end(), input.begin(), input.end())) std::abort();
    }
    return 0;
}
