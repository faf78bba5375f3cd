#pragma once

// The companion app's catalogue of the Macs it has been paired with: at most twelve, one of them
// selected as the Mac to connect to and at most one recorded as the owner, the Mac that holds the
// iPad until it releases it. Plain values: the app stores the document and serialises its changes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Exchange/PairingInvitation.hpp"
#include "Shared/Pairing/CaseError.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Trust/StartupTrust.hpp"
#include "Shared/Video/SidecarTarget.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

enum class MacCatalogFailureCase {
    invalid,
    full,
    missing,
    releaseRequired,
    identityChanged,
    unchangedIdentity,
    stale,
    offlineUnsupported,
};
std::string description(MacCatalogFailureCase c);

// One paired Mac.
class KnownMac {
public:
    WirelessPairing pairing;
    // The identity a per-iPad invitation gave this iPad for this Mac.
    std::optional<std::string> deviceID;
    std::string name;
    // For manual LAN connections; empty when there is none.
    std::string host;
    std::string username;
    std::optional<StartupTrust> startupTrust;
    std::optional<std::int64_t> offlineSwitchVersion;
    // This iPad as that Mac's Sidecar sees it, once confirmed.
    std::optional<SidecarTarget> sidecarTarget;
    // Whether the most recent connection recorded for this Mac went over USB.
    bool lastUSB = false;

    // No checks; the offline-switch version, Sidecar target and credential scope start absent.
    KnownMac(WirelessPairing pairing, std::string name, std::string host, std::string username, bool lastUSB,
             std::optional<StartupTrust> startupTrust = std::nullopt,
             std::optional<std::string> deviceID = std::nullopt);

    // The Mac's identity inside a catalogue: its pairing identity.
    const std::string& id() const { return pairing.id; }
    // The TLS pre-shared-key identity to present to this Mac.
    const std::string& tlsIdentity() const { return deviceID ? *deviceID : pairing.id; }
    // Set only by decoding and by MacCatalog::replaceErasedMac.
    const std::optional<std::string>& credentialScopeID() const { return credentialScopeID_; }

    bool valid() const;

    static KnownMac fromJson(const Json& j);
    Json toJson() const;

    friend bool operator==(const KnownMac&, const KnownMac&) = default;

private:
    friend class MacCatalog;
    friend struct json::FieldAccess;
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    std::optional<std::string> credentialScopeID_;
};

class MacCatalog {
public:
    using Failure = CaseError<MacCatalogFailureCase>;

    static constexpr std::size_t capacity = 12;

    // A new catalogue: version 1, no Macs, nothing selected, no owner.
    MacCatalog() = default;
    // The single Mac of the earlier one-Mac storage, selected and owner; or an empty catalogue.
    static MacCatalog legacy(const std::optional<KnownMac>& mac);

    // 1, or 2 once any Mac may carry a credential scope.
    std::int64_t version() const { return version_; }
    void setVersion(std::int64_t version) { version_ = version; }
    const std::vector<KnownMac>& macs() const { return macs_; }
    const std::optional<std::string>& selectedID() const { return selectedID_; }
    const std::optional<std::string>& ownerID() const { return ownerID_; }

    // Throws Failure(invalid) when the catalogue cannot be relied on; decoding does not check.
    void validate() const;

    // The first Mac with the id, compared as exact text.
    std::optional<KnownMac> mac(std::string_view id) const;
    std::optional<KnownMac> selected() const;
    std::optional<KnownMac> owner() const;

    // Every changing operation either completes or throws a Failure and leaves the catalogue as it was.

    // Adds a Mac, or refreshes the known Mac with its id when its identity is unchanged; selects it.
    void add(const KnownMac& mac);
    // Renews a known Mac's key and device identity from a per-iPad invitation.
    KnownMac rotateCredential(const PairingInvitation& invitation);
    void select(std::string_view id);
    void updateConnection(std::string_view id, const std::string& username, bool usb);
    void learnStartupTrust(std::string_view id, const StartupTrust& trust);
    void bindSidecarTarget(std::string_view id, const SidecarTarget& target);
    void learnOfflineSwitch(std::string_view id, std::optional<std::int64_t> version);
    // Hands ownership from the owner to the selected Mac without a release by the owner.
    void transferOffline(std::string_view from, std::string_view to);
    void intendOwnership(std::string_view id);
    void confirmReleased(std::string_view id);
    // Removes a Mac that does not hold the iPad; an unknown id removes nothing.
    void forget(std::string_view id);
    // Removes a Mac even when it is the owner.
    void forceRemove(std::string_view id);
    // Replaces a Mac whose pairing was erased; the replacement gets a fresh credential scope.
    void replaceErasedMac(std::string_view oldID, const KnownMac& replacement);
    void replaceErasedMac(std::string_view oldID, const PairingInvitation& invitation);

    // Among the targets a Mac offers, the one that every other Mac with a bound target confirmed.
    std::optional<SidecarTarget> previouslyConfirmedSidecarTarget(const std::vector<SidecarTarget>& offered,
                                                                  std::string_view excludingMacID) const;
    // The known Mac that a new invitation replaces, when exactly one shares an SSH host key with it.
    std::optional<std::string> suggestedReplacement(const PairingInvitation& invitation) const;

    static MacCatalog fromJson(const Json& j);
    Json toJson() const;

    friend bool operator==(const MacCatalog&, const MacCatalog&) = default;

private:
    friend struct json::FieldAccess;
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);

    std::optional<std::size_t> indexOf(std::string_view id) const;
    static bool identityChanged(const KnownMac& stored, const KnownMac& incoming);

    std::int64_t version_ = 1;
    std::vector<KnownMac> macs_;
    std::optional<std::string> selectedID_;
    std::optional<std::string> ownerID_;
};

}  // namespace zd::shared
