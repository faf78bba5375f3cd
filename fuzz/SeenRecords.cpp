// fuzz-deps: zd_shared
// A seen file "seen-<service>.json" as every reader of the registry directory reads it. What it
// yields is at most 32 valid entries that survive their own encoding.
#include <cstdlib>
#include <string_view>

#include "Shared/Pairing/PairingRegistryStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::shared::PairingRegistry;
    using zd::shared::PairingRegistryStore;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto now = zd::Date::fromReference(790000000);
    PairingRegistryStore::Seen seen;
    try {
        seen = PairingRegistryStore::decodeSeen(input, now);
    } catch (const PairingRegistryStore::Failure&) {
        return 0;
    }
    if (seen.size() > PairingRegistryStore::maximumSeenEntries) std::abort();
    for (const auto& [id, date] : seen)
        if (!PairingRegistry::isValidDeviceID(id) || !PairingRegistryStore::isValidSeenDate(date, now)) std::abort();
    if (PairingRegistryStore::decodeSeen(PairingRegistryStore::encodeSeen(seen), now) != seen) std::abort();
    return 0;
}
