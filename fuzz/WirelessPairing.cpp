// fuzz-deps: zd_shared
// The shared pairing record "pairing.json".
#include <cstdlib>
#include <string_view>

#include "Shared/Pairing/WirelessPairing.hpp"

// Decodes the bytes as a pairing record and aborts unless an accepted one is valid and equals
// itself after encoding and decoding; a pairing or decode error is a normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto pairing = WirelessPairing::decode(input);
        if (!pairing.isValid() || !(WirelessPairing::decode(pairing.encoded()) == pairing)) std::abort();
    } catch (const WirelessPairing::PairingError&) {
    } catch (const zd::DecodeError&) {
    }
    return 0;
}
