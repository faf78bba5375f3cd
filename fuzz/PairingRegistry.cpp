// fuzz-deps: zd_shared
// "registry.json" as any program reads it. A registry that loads must survive its own encoding,
// and every operation on it must either succeed or leave it exactly as it was. (A damaged file can
// hold states no operation makes, so a success need not give a valid registry; the store's
// validation before saving catches that.)
#include <cstdlib>
#include <string_view>

#include "Shared/Pairing/PairingRegistry.hpp"

namespace {

using zd::shared::PairingRegistry;

void check(bool ok) {
    if (!ok) std::abort();
}

template <class F>
void tryOperation(const PairingRegistry& registry, F&& f) {
    PairingRegistry r = registry;
    try {
        f(r);
    } catch (const PairingRegistry::Failure&) {
        check(r == registry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    PairingRegistry registry;
    try {
        registry = PairingRegistry::load(input);
    } catch (const PairingRegistry::Failure&) {
        check(registry.serverCredentials().empty());
        return 0;
    }
    check(PairingRegistry::load(registry.encoded()) == registry);
    check(registry.validatedCredentials().size() == registry.devices.size());

    // A deterministic source that differs per draw.
    std::uint8_t counter = static_cast<std::uint8_t>(size);
    const PairingRegistry::RandomSource random = [&](std::size_t n) {
        zd::Data bytes(n);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(counter++ * 73 + 11);
        return bytes;
    };
    const auto now = zd::Date::fromReference(790000000);
    tryOperation(registry, [&](auto& r) { r.add("iPad", std::nullopt, std::nullopt, now, random); });
    tryOperation(registry, [&](auto& r) { r.issueLegacy(now, random); });
    for (const auto& d : registry.devices) {
        tryOperation(registry, [&](auto& r) { r.add("iPad", "iPad Pro", d.deviceID, now, random); });
        tryOperation(registry, [&](auto& r) { r.confirm(d.deviceID); });
        tryOperation(registry, [&](auto& r) { r.markSeen(d.deviceID, now); });
        tryOperation(registry, [&](auto& r) { r.remove(d.deviceID); });
        tryOperation(registry, [&](auto& r) { r.rename(d.deviceID, " 新名字 "); });
    }
    return 0;
}
