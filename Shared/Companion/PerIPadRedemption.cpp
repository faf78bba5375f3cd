/*
 * Checks a pairing ticket against the catalogue and builds the redemption request. preflight
 * either blocks or proceeds with the record already held for that Mac, if there is one.
 * makeRequest uses such a record to choose between a plain request and one that names the old
 * device ID and proves its key.
 */
#include "Shared/Companion/PerIPadRedemption.hpp"

#include "Shared/Trust/DeviceProof.hpp"

namespace zd::shared::PerIPadRedemption {

std::string message(BlockReason reason) {
    switch (reason) {
        case BlockReason::catalogFull: return description(MacCatalogFailureCase::full);
        case BlockReason::replacementConflict:
            return "这台 Mac 已经在设备列表中（另一条记录），本次替换未开始。请核对后重新选择要替换的旧记录，或保留现有记录后再确认。";
    }
    return {};
}

Preflight preflight(const MacCatalog& catalog, std::string_view ticketMacID,
                    const std::optional<std::string>& replacingID) {
    auto existing = catalog.mac(ticketMacID);
    if (replacingID && !replacingID->empty()) {
        // The ticket's Mac sits under another record than the one chosen for replacement.
        if (existing && existing->id() != *replacingID) return Blocked{BlockReason::replacementConflict};
        // The record is empty here when the ticket's Mac is not in the catalogue yet.
        return Proceed{std::move(existing)};
    }
    if (existing) return Proceed{std::move(existing)};
    // Known Macs and replacements have returned by now, so with twelve Macs stored they still
    // proceed while a new one is blocked.
    if (catalog.macs().size() >= MacCatalog::capacity) return Blocked{BlockReason::catalogFull};
    return Proceed{};
}

PairingRedemptionRequest makeRequest(const std::optional<std::string>& macID, const std::optional<KnownMac>& existing,
                                     std::string_view name, const std::optional<std::string>& model,
                                     const Data& exporter) {
    const auto modelText = model ? std::optional<std::string_view>(*model) : std::nullopt;
    const auto plain = [&] { return PairingRedemptionRequest(name, modelText); };
    if (!existing) return plain();
    // An absent macID counts as a match.
    if (macID.value_or(existing->id()) != existing->id()) return plain();
    // The earlier pairing with this Mac was the shared one: nothing to replace.
    if (!existing->deviceID || existing->deviceID->empty()) return plain();
    // A failed proof throws instead of falling back to a plain request, which would silently drop
    // the replacement.
    auto proof = DeviceProof::makeReplacementProof(existing->pairing.key, exporter);
    if (!proof) throw PairingRedemptionRequest::Failure(RedemptionFailureCase::invalidReplacementProof);
    return PairingRedemptionRequest(name, modelText, existing->deviceID, std::move(proof));
}

}  // namespace zd::shared::PerIPadRedemption
