// fuzz-deps: zd_shared
// The byte state machine of the pairing exchange server, fed arbitrary input in the part sizes it asks for.
#include <algorithm>
#include <cstdlib>

#include "Shared/Exchange/PairingExchangeServer.hpp"

// Drives the reader as a server would: it hands over at most the bytes the reader asks for, checks
// the resulting event and body, and repeats until the reader needs nothing or the input runs out.
// Bit 0 of the first byte sets up the reader and bit 1 the starting redeemed state.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    if (size < 1) return 0;
    PairingExchangeReader reader(data[0] & 1);
    bool redeemed = data[0] & 2;
    std::size_t at = 1;
    while (reader.needed() > 0 && at < size) {
        // The last part may be shorter than requested, so the reader also meets incomplete parts.
        const std::size_t n = std::min(reader.needed(), size - at);
        zd::Data part(data + at, data + at + n);
        at += n;
        auto event = reader.take(part, redeemed);
        if (reader.needed() > PairingExchangeWire::maximumRequestBytes) std::abort();
        if (event == PairingExchangeReader::Event::perDeviceRequest) {
            if (reader.body().empty() || reader.body().size() > PairingExchangeWire::maximumRequestBytes) std::abort();
            try {
                (void)PairingRedemptionRequest::decode(
                    std::string_view(reinterpret_cast<const char*>(reader.body().data()), reader.body().size()));
            } catch (const zd::Error&) {
            } catch (const std::exception&) {
            }
        }
        if (event == PairingExchangeReader::Event::receipt && reader.body().size() != 32) std::abort();
        // Any other event counts as a redemption that has been stored, so later parts are taken as
        // already redeemed.
        if (event != PairingExchangeReader::Event::more && event != PairingExchangeReader::Event::close) {
            redeemed = true;
            reader.expectPersisted();
        }
    }
    return 0;
}
