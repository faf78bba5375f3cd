/*
 * Keeps the list of paired Macs together with two pointers into it by identifier: the selected Mac
 * and the owner, the one that holds the iPad. Broken rules are reported by throwing a failure
 * case, and changes are checked before they are stored, so a refused call leaves the catalogue as
 * it was. Ownership moves in one of two ways: the owner is confirmed released and another Mac then
 * claims it, or the selected Mac takes it over offline. Trust in a Mac rests on its pairing key,
 * device identifier and host keys; a difference there needs an explicit renewal or replacement
 * rather than a plain add.
 */
#include "Shared/Companion/MacCatalog.hpp"

#include <algorithm>
#include <set>

#include "Shared/Pairing/PairingText.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

std::string description(MacCatalogFailureCase c) {
    switch (c) {
        case MacCatalogFailureCase::invalid: return "设备记录无法读取，请解锁 iPad 后重试。已有配对未被覆盖。";
        case MacCatalogFailureCase::full:
            // The number comes from the same constant that add() and validate() enforce, so the
            // text follows a changed limit.
            return "已保存 " + std::to_string(MacCatalog::capacity) + " 台 Mac，请先移除不再使用的设备。";
        case MacCatalogFailureCase::missing: return "这台 Mac 的配对已不在设备列表中，请重新选择。";
        case MacCatalogFailureCase::releaseRequired: return "请先让上次连接的 Mac 释放 iPad，再切换或移除它。";
        case MacCatalogFailureCase::identityChanged:
            return "这台 Mac 的身份已变化（配对密钥或主机身份不同）。请核对设备后明确确认替换；原有配对和记录保持不变。";
        case MacCatalogFailureCase::unchangedIdentity:
            return "这仍是同一配对身份，无需替换。请重新生成配对码并使用普通确认配对，原记录保持。";
        case MacCatalogFailureCase::stale: return "连接状态已变化，请重新选择目标 Mac。";
        case MacCatalogFailureCase::offlineUnsupported:
            return "旧 Mac 尚未确认支持离线切换。请先更新并连接一次旧 Mac；两台配对仍保留。";
    }
    return {};
}

namespace {

using Case = MacCatalogFailureCase;

[[noreturn]] void fail(Case c) { throw MacCatalog::Failure(c); }

// Stored trust, refreshed by an incoming one: the incoming host keys, and its login account unless
// it has none.
std::optional<StartupTrust> mergedTrust(const std::optional<StartupTrust>& stored,
                                        const std::optional<StartupTrust>& incoming) {
    if (!incoming) return stored;
    if (!stored) return incoming;
    // Only the login account can fall back to the stored value; the host keys are always the
    // incoming ones. Callers that must not accept other keys compare them first.
    return StartupTrust{incoming->hostKeys, incoming->loginAccount ? incoming->loginAccount : stored->loginAccount};
}

bool sameHostKeys(const StartupTrust& a, const StartupTrust& b) { return a.hostKeys == b.hostKeys; }

}  // namespace

// Stores the values unchecked; valid() does the checking, and the catalogue calls it before
// accepting a Mac. The credential scope is no parameter, because replaceErasedMac() assigns it.
KnownMac::KnownMac(WirelessPairing pairing, std::string name, std::string host, std::string username, bool lastUSB,
                   std::optional<StartupTrust> startupTrust, std::optional<std::string> deviceID)
    : pairing(std::move(pairing)),
      deviceID(std::move(deviceID)),
      name(std::move(name)),
      host(std::move(host)),
      username(std::move(username)),
      startupTrust(std::move(startupTrust)),
      lastUSB(lastUSB) {}

bool KnownMac::valid() const {
    // A device identifier is optional, but when present it must be well formed and differ from the
    // pairing identifier.
    if (deviceID && (!isPairingIdentifier(*deviceID) || *deviceID == pairing.id)) return false;
    if (credentialScopeID_ && !Uuid::isValid(*credentialScopeID_)) return false;
    if (!pairing.isValid()) return false;
    if (startupTrust && !startupTrust->valid()) return false;
    if (sidecarTarget && !sidecarTarget->valid()) return false;
    if (!isValidMacName(name) || !isValidMacAccount(username)) return false;
    // A known Mac may have no address for manual connections.
    return host.empty() || isValidPairingHost(host);
}

// One list serves both reading and writing, so the two directions cannot drift apart. The texts
// are the keys of the stored record: renaming one would stop existing records from matching it.
template <class Self, class Field>
void KnownMac::fields(Self& self, Field&& field) {
    field("pairing", self.pairing);
    field("name", self.name);
    field("host", self.host);
    field("username", self.username);
    field("lastUSB", self.lastUSB);
    field("startupTrust", self.startupTrust);
    field("deviceID", self.deviceID);
    field("offlineSwitchVersion", self.offlineSwitchVersion);
    field("sidecarTarget", self.sidecarTarget);
    field("credentialScopeID", self.credentialScopeID_);
}

KnownMac KnownMac::fromJson(const Json& j) {
    // A blank Mac serves as the starting point for the fields. Its empty values are no valid Mac
    // by themselves.
    KnownMac r = KnownMac(WirelessPairing{}, "", "", "", false);
    json::readFields(j, r);
    return r;
}

Json KnownMac::toJson() const {
    return json::writeFields(*this);
}

MacCatalog MacCatalog::legacy(const std::optional<KnownMac>& mac) {
    MacCatalog catalog;
    if (mac) {
        // The single Mac of an older record becomes both selected and owner, so it must be
        // released before another one can take ownership. Without a Mac the catalogue stays empty.
        catalog.macs_.push_back(*mac);
        catalog.selectedID_ = mac->id();
        catalog.ownerID_ = mac->id();
    }
    return catalog;
}

void MacCatalog::validate() const {
    const bool scoped = std::any_of(macs_.begin(), macs_.end(), [](const KnownMac& m) {
        return m.credentialScopeID_.has_value();
    });
    // A credential scope is allowed only in version 2. A version 1 catalogue with one scoped Mac
    // is rejected, while version 2 may hold scoped and unscoped Macs side by side.
    if (!(version_ == 2 || (version_ == 1 && !scoped))) fail(Case::invalid);
    if (macs_.size() > capacity) fail(Case::invalid);
    for (const auto& m : macs_)
        if (!m.valid()) fail(Case::invalid);
    // Lookups return the first match, so a second Mac with the same identifier could never be
    // reached.
    std::set<std::string_view> ids;
    for (const auto& m : macs_)
        if (!ids.insert(m.id()).second) fail(Case::invalid);
    // Both pointers may be empty, but one that is set must name a Mac in the list.
    if (selectedID_ && !indexOf(*selectedID_)) fail(Case::invalid);
    if (ownerID_ && !indexOf(*ownerID_)) fail(Case::invalid);
}

std::optional<std::size_t> MacCatalog::indexOf(std::string_view id) const {
    for (std::size_t i = 0; i < macs_.size(); ++i)
        if (macs_[i].id() == id) return i;
    return std::nullopt;
}

std::optional<KnownMac> MacCatalog::mac(std::string_view id) const {
    if (auto i = indexOf(id)) return macs_[*i];
    return std::nullopt;
}

std::optional<KnownMac> MacCatalog::selected() const { return selectedID_ ? mac(*selectedID_) : std::nullopt; }

std::optional<KnownMac> MacCatalog::owner() const { return ownerID_ ? mac(*ownerID_) : std::nullopt; }

bool MacCatalog::identityChanged(const KnownMac& stored, const KnownMac& incoming) {
    // Compares the optionals themselves, so gaining or losing a device identifier counts as a
    // change too.
    if (stored.deviceID != incoming.deviceID) return true;
    if (stored.pairing.key != incoming.pairing.key) return true;
    // Host keys count only when both sides know them.
    return stored.startupTrust && incoming.startupTrust && !sameHostKeys(*stored.startupTrust, *incoming.startupTrust);
}

// Adds a new Mac or refreshes a known one, and selects it in both cases. The owner is left alone:
// pairing does not claim the iPad.
void MacCatalog::add(const KnownMac& mac) {
    if (!mac.valid()) fail(Case::invalid);
    if (auto i = indexOf(mac.id())) {
        const KnownMac& stored = macs_[*i];
        // Refused before anything is merged, so a pairing with another key cannot quietly
        // overwrite the stored one.
        if (identityChanged(stored, mac)) fail(Case::identityChanged);
        // What the Mac reported since and how it was last reached stay; what the pairing says is new.
        KnownMac merged = stored;
        merged.pairing = mac.pairing;
        merged.deviceID = mac.deviceID;
        merged.name = mac.name;
        merged.host = mac.host;
        merged.username = mac.username;
        merged.startupTrust = mergedTrust(stored.startupTrust, mac.startupTrust);
        // The merge mixes stored and incoming values, so the combination is checked again although
        // the incoming Mac passed on its own.
        if (!merged.valid()) fail(Case::invalid);
        macs_[*i] = std::move(merged);
        selectedID_ = mac.id();
        return;
    }
    // Checked only for a new identifier; a full catalogue can still refresh the Macs it holds.
    if (macs_.size() >= capacity) fail(Case::full);
    macs_.push_back(mac);
    selectedID_ = mac.id();
}

// Renews the key and device identifier of a known Mac while its name, address, account and learned
// facts stay. Returns the renewed entry and leaves selection and owner untouched.
KnownMac MacCatalog::rotateCredential(const PairingInvitation& invitation) {
    // Every unusable invitation reads as a changed identity: the user must confirm a replacement.
    const auto i = indexOf(invitation.pairing.id);
    if (!i) fail(Case::identityChanged);
    if (invitation.version != 2) fail(Case::identityChanged);
    if (!invitation.pairing.isValid()) fail(Case::identityChanged);
    if (!invitation.deviceID || !isPairingIdentifier(*invitation.deviceID) ||
        *invitation.deviceID == invitation.pairing.id)
        fail(Case::identityChanged);
    const KnownMac& stored = macs_[*i];
    // Once host keys are stored, the invitation must present the same ones; leaving them out is
    // refused as well. Without stored trust there is nothing to compare, and the invitation's
    // trust is adopted.
    if (stored.startupTrust &&
        (!invitation.startupTrust || !sameHostKeys(*stored.startupTrust, *invitation.startupTrust)))
        fail(Case::identityChanged);

    KnownMac renewed = stored;
    renewed.pairing.key = invitation.pairing.key;
    renewed.deviceID = invitation.deviceID;
    renewed.startupTrust = mergedTrust(stored.startupTrust, invitation.startupTrust);
    if (!renewed.valid()) fail(Case::invalid);

    // The change is made on a copy and validated as a whole, so a throw leaves this catalogue
    // unchanged.
    MacCatalog copy = *this;
    copy.macs_[*i] = renewed;
    copy.validate();
    *this = std::move(copy);
    return renewed;
}

// Changes the selection only. The owner may be another Mac, which is the state transferOffline()
// expects.
void MacCatalog::select(std::string_view id) {
    if (!indexOf(id)) fail(Case::missing);
    selectedID_ = std::string(id);
}

void MacCatalog::updateConnection(std::string_view id, const std::string& username, bool usb) {
    const auto i = indexOf(id);
    if (!i) fail(Case::missing);
    // Edited as a copy, so an account name that fails the check does not reach the stored Mac.
    KnownMac updated = macs_[*i];
    updated.username = username;
    updated.lastUSB = usb;
    if (!updated.valid()) fail(Case::invalid);
    macs_[*i] = std::move(updated);
}

void MacCatalog::learnStartupTrust(std::string_view id, const StartupTrust& trust) {
    if (!trust.valid()) fail(Case::invalid);
    const auto i = indexOf(id);
    if (!i) fail(Case::invalid);
    KnownMac& mac = macs_[*i];
    // Keys already stored are never replaced here. Past this check the merge can only add trust
    // that was absent or refresh the login account.
    if (mac.startupTrust && !sameHostKeys(*mac.startupTrust, trust)) fail(Case::stale);
    mac.startupTrust = mergedTrust(mac.startupTrust, trust);
}

void MacCatalog::bindSidecarTarget(std::string_view id, const SidecarTarget& target) {
    if (!target.valid()) fail(Case::invalid);
    const auto i = indexOf(id);
    if (!i) fail(Case::invalid);
    macs_[*i].sidecarTarget = target;
}

void MacCatalog::learnOfflineSwitch(std::string_view id, std::optional<std::int64_t> version) {
    const auto i = indexOf(id);
    if (!i) fail(Case::missing);
    // Only the one version this side understands is kept.
    macs_[*i].offlineSwitchVersion = version == 1 ? std::optional<std::int64_t>(1) : std::nullopt;
}

// Hands ownership to the selected Mac without a release confirmed by the old one. The expected
// owner and target are passed in and compared with the current state, so a decision based on an
// outdated view ends as stale.
void MacCatalog::transferOffline(std::string_view from, std::string_view to) {
    if (from == to) fail(Case::stale);
    if (!ownerID_ || *ownerID_ != from) fail(Case::stale);
    if (!selectedID_ || *selectedID_ != to) fail(Case::stale);
    if (!indexOf(to)) fail(Case::stale);
    const auto old = indexOf(from);
    // The old Mac must have reported support through learnOfflineSwitch() beforehand; an unknown
    // version was stored as nothing and fails here.
    if (!old || macs_[*old].offlineSwitchVersion != 1) fail(Case::offlineUnsupported);
    ownerID_ = std::string(to);
}

void MacCatalog::intendOwnership(std::string_view id) {
    if (!indexOf(id)) fail(Case::missing);
    // Claiming again for the current owner is harmless; any other owner must first go through
    // confirmReleased().
    if (ownerID_ && *ownerID_ != id) fail(Case::releaseRequired);
    ownerID_ = std::string(id);
    selectedID_ = std::string(id);
}

void MacCatalog::confirmReleased(std::string_view id) {
    // A confirmation counts only for the current owner, so a late one for an earlier Mac cannot
    // clear the new owner.
    if (!ownerID_ || *ownerID_ != id) fail(Case::stale);
    ownerID_.reset();
}

namespace {

// After the selected Mac was removed: the first remaining Mac, or nothing.
std::optional<std::string> firstID(const std::vector<KnownMac>& macs) {
    if (macs.empty()) return std::nullopt;
    return macs.front().id();
}

}  // namespace

void MacCatalog::forget(std::string_view id) {
    // The owner cannot be forgotten before its release; forceRemove() is the way past this. An
    // unknown identifier removes nothing and raises no failure.
    if (ownerID_ && *ownerID_ == id) fail(Case::releaseRequired);
    // Copied first, because the view may point into the entry that is about to be erased.
    const std::string removed(id);
    std::erase_if(macs_, [&](const KnownMac& m) { return m.id() == removed; });
    if (selectedID_ && *selectedID_ == removed) selectedID_ = firstID(macs_);
}

// Removes a Mac even while it is the owner, and clears the ownership with it. Unlike forget(), it
// fails when the identifier is unknown.
void MacCatalog::forceRemove(std::string_view id) {
    const auto i = indexOf(id);
    if (!i) fail(Case::missing);
    MacCatalog copy = *this;
    copy.macs_.erase(copy.macs_.begin() + static_cast<std::ptrdiff_t>(*i));
    if (copy.ownerID_ && *copy.ownerID_ == id) copy.ownerID_.reset();
    // Picked after the erase, so the new selection cannot be the removed Mac.
    if (copy.selectedID_ && *copy.selectedID_ == id) copy.selectedID_ = firstID(copy.macs_);
    copy.validate();
    *this = std::move(copy);
}

// Puts a Mac with a new identity in the old one's place in the list and selects it. The entry is
// built from the replacement alone, so learned facts of the old Mac, such as its Sidecar target,
// are not carried over.
void MacCatalog::replaceErasedMac(std::string_view oldID, const KnownMac& replacement) {
    const auto i = indexOf(oldID);
    if (!i) fail(Case::missing);
    if (!replacement.valid()) fail(Case::invalid);
    if (replacement.id() == oldID) {
        // Under the same identifier something must really have changed; otherwise this would
        // discard the stored facts for nothing.
        if (!identityChanged(macs_[*i], replacement)) fail(Case::unchangedIdentity);
    } else if (indexOf(replacement.id())) {
        fail(Case::invalid);
    }
    KnownMac scoped = replacement;
    // A fresh random scope for each replacement keeps its credentials apart from the old entry's,
    // even under the same identifier.
    scoped.credentialScopeID_ = Uuid::random().string();

    MacCatalog copy = *this;
    copy.macs_[*i] = std::move(scoped);
    // Needed because validate() rejects a scoped Mac in a version 1 catalogue.
    copy.version_ = 2;
    copy.selectedID_ = replacement.id();
    // The old identity's hold on the iPad ends with it; the replacement has to claim ownership
    // itself.
    if (copy.ownerID_ && *copy.ownerID_ == oldID) copy.ownerID_.reset();
    copy.validate();
    *this = std::move(copy);
}

void MacCatalog::replaceErasedMac(std::string_view oldID, const PairingInvitation& invitation) {
    // Nothing to replace or renew: not a Mac whose identity changed.
    const auto i = indexOf(oldID);
    if (!i) fail(Case::missing);
    // The same Mac handing out a new per-iPad key is a renewal, not a replacement.
    if (invitation.pairing.id == oldID && invitation.version == 2 && invitation.deviceID) {
        // Stored host keys must match the invitation's, or be absent, for a renewal. Different or
        // missing keys in the invitation fall through to the full replacement below.
        if (!macs_[*i].startupTrust ||
            (invitation.startupTrust && sameHostKeys(*invitation.startupTrust, *macs_[*i].startupTrust))) {
            rotateCredential(invitation);
            return;
        }
    }
    const KnownMac mac(invitation.pairing, invitation.macName, invitation.host, invitation.account, false,
                       invitation.startupTrust, invitation.deviceID);
    replaceErasedMac(oldID, mac);
}

std::optional<SidecarTarget> MacCatalog::previouslyConfirmedSidecarTarget(const std::vector<SidecarTarget>& offered,
                                                                          std::string_view excludingMacID) const {
    if (!SidecarTarget::validList(offered)) return std::nullopt;
    // UUID values, so one device bound in two letter cases counts once.
    std::set<Uuid> bound;
    for (const auto& m : macs_) {
        if (m.id() == excludingMacID || !m.sidecarTarget) continue;
        // Checked before parsing, because the parsed identifier is dereferenced without a test of
        // its own.
        if (!m.sidecarTarget->valid()) return std::nullopt;
        bound.insert(*Uuid::parse(m.sidecarTarget->id));
    }
    // The other Macs must agree on exactly one device. Two Macs bound to the same one give a
    // single entry and pass; two different devices give no answer rather than a guess.
    if (bound.size() != 1) return std::nullopt;
    for (const auto& target : offered)
        if (Uuid::parse(target.id) == *bound.begin()) return target;
    return std::nullopt;
}

// Looks for the one stored Mac that shares a host key with an invitation under an unknown
// identifier, which suggests the same machine paired anew. It only suggests; nothing in the
// catalogue changes.
std::optional<std::string> MacCatalog::suggestedReplacement(const PairingInvitation& invitation) const {
    if (!invitation.startupTrust || !invitation.startupTrust->valid()) return std::nullopt;
    if (indexOf(invitation.pairing.id)) return std::nullopt;
    const auto& offeredKeys = invitation.startupTrust->hostKeys;
    std::optional<std::string> found;
    for (const auto& m : macs_) {
        if (m.id() == invitation.pairing.id || !m.startupTrust || !m.startupTrust->valid()) continue;
        const auto& keys = m.startupTrust->hostKeys;
        // One common key is enough here, whereas identityChanged() compares the complete lists.
        const bool shares = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
            return std::find(offeredKeys.begin(), offeredKeys.end(), k) != offeredKeys.end();
        });
        if (!shares) continue;
        // A second match makes the answer ambiguous, so nothing is suggested.
        if (found) return std::nullopt;
        found = m.id();
    }
    return found;
}

template <class Self, class Field>
void MacCatalog::fields(Self& self, Field&& field) {
    field("version", self.version_);
    field("macs", self.macs_);
    field("selectedID", self.selectedID_);
    field("ownerID", self.ownerID_);
}

MacCatalog MacCatalog::fromJson(const Json& j) {
    return json::readRecord<MacCatalog>(j);
}
Json MacCatalog::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::shared
