// fuzz-deps: zd_shared zd_shared_companion
// A stored catalogue document meets arbitrary bytes: decoding and validation may refuse, never
// crash; a decoded catalogue survives its own round trip, and a refused operation changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Shared/Companion/MacCatalog.hpp"

namespace {

using zd::shared::MacCatalog;

// Runs the operation on a copy, so each call starts from the same catalogue whatever earlier ones
// did. After a Failure the copy must still equal the original; any other exception escapes and
// ends the run as a crash.
template <class F>
void tryOperation(const MacCatalog& catalog, F&& operation) {
    MacCatalog copy = catalog;
    try {
        operation(copy);
    } catch (const MacCatalog::Failure&) {
        if (!(copy == catalog)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MacCatalog catalog;
    try {
        catalog = MacCatalog::fromJson(zd::json::parse(std::string_view(reinterpret_cast<const char*>(data), size)));
    } catch (const zd::DecodeError&) {
        return 0;
    }
    if (!(MacCatalog::fromJson(zd::json::parse(zd::json::dumpCompact(catalog.toJson()))) == catalog)) std::abort();
    // A refusal here does not stop the run: the operations below must also cope with a catalogue
    // that decodes but breaks the rules validate checks.
    try {
        catalog.validate();
    } catch (const MacCatalog::Failure&) {
    }
    // Every stored target counts as offered, so the lookup below can meet its own Mac's target as
    // well as those of the others.
    std::vector<zd::shared::SidecarTarget> offered;
    for (const auto& mac : catalog.macs()) {
        (void)mac.valid();
        if (mac.sidecarTarget) offered.push_back(*mac.sidecarTarget);
    }
    for (const auto& mac : catalog.macs()) {
        const std::string id = mac.id();
        (void)catalog.previouslyConfirmedSidecarTarget(offered, id);
        // The entry is already in the catalogue, so this tries adding a duplicate.
        tryOperation(catalog, [&](MacCatalog& c) { c.add(mac); });
        tryOperation(catalog, [&](MacCatalog& c) { c.intendOwnership(id); });
        tryOperation(catalog, [&](MacCatalog& c) { c.forget(id); });
        tryOperation(catalog, [&](MacCatalog& c) { c.forceRemove(id); });
        if (catalog.ownerID()) tryOperation(catalog, [&](MacCatalog& c) { c.transferOffline(*c.ownerID(), id); });
        if (mac.startupTrust) tryOperation(catalog, [&](MacCatalog& c) { c.learnStartupTrust(id, *mac.startupTrust); });
    }
    return 0;
}
