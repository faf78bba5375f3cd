/*
 * Maps the shared companion types' names to codecs that read a case's text and write the record
 * back, giving "ok " and the encoding or "error " and the reason. All but one use recordOutcome,
 * which parses the JSON first and then calls the type's fromJson and toJson. The redemption
 * request has a codec of its own, which hands over the raw text unparsed.
 */
#pragma once

// The companion core's records in the record cases.

#include "Shared/Companion/MacCatalog.hpp"
#include "Shared/Companion/MacCredentials.hpp"
#include "Shared/Exchange/PairingInvitation.hpp"
#include "Shared/Exchange/PairingRedemptionRequest.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Shared/Handoff/LauncherReadiness.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Shared/Links/BridgeStatus.hpp"
#include "Shared/Links/USBMux.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Status/ConnectionCounters.hpp"
#include "Shared/Status/ConnectionObservation.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Shared/Trust/StartupTrust.hpp"
#include "Shared/Video/SidecarTarget.hpp"
#include "Shared/Video/VideoMessages.hpp"
#include "Tests/Fixtures/RecordGolden.hpp"

namespace zd::testing {

// Read and written by its own checked entry points.
inline std::string redemptionRequestOutcome(std::string_view text) {
    // decode gets the text itself, with no json::parse before it, so the outcome for bad input
    // carries the error decode throws. For a sample, what encoded() gives is fed through decode
    // once more and must come out the same.
    return outcomeOf([&] { return shared::PairingRedemptionRequest::decode(text).encoded(); });
}

// The keys double as the filter for loading: lines of types not named here are skipped before they
// are parsed, and each name here must turn up in at least one case.
inline std::map<std::string, RecordCodec> sharedRecords() {
    using namespace shared;
    // A nested type is keyed by its qualified name, such as "BridgeStatus::Listener", because the
    // key is plain text compared with the line's "type" and has to be spelled as it is there.
    return {
        {"SidecarTarget", recordOutcome<SidecarTarget>},
        {"StartupTrust", recordOutcome<StartupTrust>},
        {"WirelessPairing", recordOutcome<WirelessPairing>},
        {"USBDevice", recordOutcome<USBDevice>},
        {"MacControlOwnership", recordOutcome<MacControlOwnership>},
        {"LauncherReadiness", recordOutcome<LauncherReadiness>},
        {"IPadConnectionLease", recordOutcome<IPadConnectionLease>},
        {"PairingTicket", recordOutcome<PairingTicket>},
        {"PairingInvitation", recordOutcome<PairingInvitation>},
        {"ConnectionObservation", recordOutcome<ConnectionObservation>},
        {"VideoControl", recordOutcome<VideoControl>},
        {"VideoFormat", recordOutcome<VideoFormat>},
        {"ConnectionStatusWire::Request", recordOutcome<ConnectionStatusWire::Request>},
        {"ConnectionStatusWire::Reply", recordOutcome<ConnectionStatusWire::Reply>},
        {"PairedDevice", recordOutcome<PairedDevice>},
        {"PairingRegistry", recordOutcome<PairingRegistry>},
        {"HandoffLease", recordOutcome<HandoffLease>},
        {"HandoffControllerStatus", recordOutcome<HandoffControllerStatus>},
        {"MacCredentialScope", recordOutcome<MacCredentialScope>},
        {"MacCredentialIdentity", recordOutcome<MacCredentialIdentity>},
        {"KnownMac", recordOutcome<KnownMac>},
        {"MacCatalog", recordOutcome<MacCatalog>},
        {"BridgeStatus::Listener", recordOutcome<BridgeStatus::Listener>},
        {"BridgeStatus::Service", recordOutcome<BridgeStatus::Service>},
        {"BridgeStatus", recordOutcome<BridgeStatus>},
        {"ConnectionCounters::Snapshot", recordOutcome<ConnectionCounters::Snapshot>},
        {"PairingRedemptionRequest", redemptionRequestOutcome},
    };
}

}  // namespace zd::testing
