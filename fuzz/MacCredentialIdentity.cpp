// fuzz-deps: zd_shared zd_shared_companion
// A stored saved-login identity meets arbitrary bytes: decoding may refuse, never crash, and a
// decoded identity reads back equal from its own encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Shared/Companion/MacCredentials.hpp"
#include "TryDecode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::shared::MacCredentialIdentity;
    auto j = zd::fuzz::parseJson(data, size);
    if (!j) return 0;
    auto identity = zd::fuzz::tryDecode<MacCredentialIdentity>(*j);
    if (!identity) return 0;
    const auto again = zd::json::parse(zd::json::dumpCompact(identity->toJson()));
    if (!(MacCredentialIdentity::fromJson(again) == *identity)) std::abort();
    return 0;
}
