#pragma once

// The iPad side's decision around a per-iPad redemption: before redeeming a scanned ticket, whether
// the catalogue of known Macs lets it go ahead; while the exchange runs, the request that asks the
// Mac to replace this iPad's earlier registration when the catalogue holds one for the same Mac.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Shared/Companion/MacCatalog.hpp"
#include "Shared/Exchange/PairingRedemptionRequest.hpp"
#include "Support/Base64.hpp"

namespace zd::shared::PerIPadRedemption {

enum class BlockReason { catalogFull, replacementConflict };
// The text for the user.
std::string message(BlockReason reason);

struct Proceed {
    // The catalogue's record of the ticket's Mac; nothing when the Mac is new to it.
    std::optional<KnownMac> existing;
    friend bool operator==(const Proceed&, const Proceed&) = default;
};
struct Blocked {
    BlockReason reason;
    friend bool operator==(const Blocked&, const Blocked&) = default;
};
using Preflight = std::variant<Proceed, Blocked>;

// `replacingID` is the catalogue record the user chose to replace; empty counts as none.
Preflight preflight(const MacCatalog& catalog, std::string_view ticketMacID,
                    const std::optional<std::string>& replacingID);

// The request for the exchange with the Mac `macID` (when known), bound to the exchange
// connection's exporter value. Throws PairingRedemptionRequest::Failure.
PairingRedemptionRequest makeRequest(const std::optional<std::string>& macID, const std::optional<KnownMac>& existing,
                                     std::string_view name, const std::optional<std::string>& model,
                                     const Data& exporter);

}  // namespace zd::shared::PerIPadRedemption
