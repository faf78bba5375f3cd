/*
 * Walks an iPad's credentials over USB and decides when a fruitless round is worth reporting.
 * dialRound drives a PerDeviceUSBTrial: it dials the current credential, feeds the outcome to
 * record and follows the returned Decision until something connects or the trial ends. An
 * exhausted round passes through USBExhaustionLog, whose one remembered key suppresses an
 * immediate repeat. mergedRegistry folds later sightings into a copy of the registry before
 * PerDeviceWire orders it, and isStillCurrent compares a credential with the binding and registry
 * the caller passes in.
 */
#include "Shared/Links/PerDeviceUSB.hpp"

#include <algorithm>
#include <limits>

#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Base64.hpp"

namespace zd::shared {

PerDeviceUSBTrial::PerDeviceUSBTrial(const std::vector<CredentialPair>& modern,
                                     const std::optional<CredentialPair>& legacy) {
    modern_.reserve(modern.size());
    for (const auto& pair : modern) modern_.push_back({pair.identity, pair.key, false});
    if (legacy) legacy_ = Credential{legacy->identity, legacy->key, true};
    // Without modern credentials the trial starts on the legacy one. With neither kind it stays in
    // the modern segment, where current finds index 0 out of range and returns nothing.
    segment_ = modern_.empty() && legacy_ ? Segment::legacy : Segment::modern;
}

std::optional<PerDeviceUSBTrial::Credential> PerDeviceUSBTrial::current() const {
    if (segment_ == Segment::legacy) return legacy_;
    if (index_ < static_cast<std::int64_t>(modern_.size())) return modern_[static_cast<std::size_t>(index_)];
    return std::nullopt;
}

std::int64_t PerDeviceUSBTrial::count() const {
    return static_cast<std::int64_t>(modern_.size()) + (legacy_ ? 1 : 0);
}

PerDeviceUSBTrial::Decision PerDeviceUSBTrial::record(Outcome outcome) {
    // The legacy credential is the last resort, so whatever happens to it ends the trial with
    // stop, even an unknown identity. With modern A and B and legacy L, unknownIdentity on A gives
    // tryNext(B), on B tryLegacy(L), on L stop; a plain failure on A goes straight to L.
    if (outcome == Outcome::connected || segment_ == Segment::legacy) return Decision::stop();
    if (outcome == Outcome::failed) {
        // Any failure but an unknown identity skips the remaining per-device credentials.
        if (!legacy_) return Decision::stop();
        segment_ = Segment::legacy;
        return Decision::tryLegacy(*legacy_);
    }
    ++index_;
    if (index_ < static_cast<std::int64_t>(modern_.size()))
        return Decision::tryNext(modern_[static_cast<std::size_t>(index_)]);
    // Only a trial without a legacy credential can end as exhausted, once every modern identity
    // has proved unknown.
    if (!legacy_) return Decision::exhausted();
    segment_ = Segment::legacy;
    return Decision::tryLegacy(*legacy_);
}

PerDeviceUSBTrial::Outcome PerDeviceUSBTrial::outcome(const std::optional<net::NetError>& failure) {
    if (!failure) return Outcome::connected;
    return WirelessTransportSecurity::isUnknownIdentity(*failure) ? Outcome::unknownIdentity : Outcome::failed;
}

bool USBExhaustionLog::shouldLog(std::string_view binding, std::string_view credentials) {
    std::string key;
    key.reserve(binding.size() + 1 + credentials.size());
    key.append(binding).append("|").append(credentials);
    // Only the latest key is kept, so the sequence X, X, Y, X is logged three times: the second X
    // is dropped, the last one is not.
    if (lastKey_ == key) return false;
    lastKey_ = std::move(key);
    return true;
}

std::string USBExhaustionLog::fingerprint(const std::vector<CredentialPair>& modern,
                                          const std::optional<CredentialPair>& legacy) {
    std::vector<std::string> entries;
    entries.reserve(modern.size() + 1);
    // The "d:" and "l:" prefixes keep the same identity and key distinct when they move between
    // the per-device and the shared role.
    for (const auto& pair : modern) entries.push_back("d:" + pair.identity + ":" + base64Encode(pair.key));
    if (legacy) entries.push_back("l:" + legacy->identity + ":" + base64Encode(legacy->key));
    // A new sighting can reorder the credentials without changing the set; sorting keeps the key
    // equal in that case, so the round is not logged again.
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += "|";
        out += entries[i];
    }
    return out;
}

namespace PerDeviceUSB {
PairingRegistry mergedRegistry(const PairingRegistry& registry, const std::map<std::string, Date>& seen) {
    if (!registry.isValid()) return registry;
    PairingRegistry merged(registry.macID, registry.devices);
    for (auto& device : merged.devices) {
        const auto it = seen.find(device.deviceID);
        if (it == seen.end()) continue;
        // A device without a sighting counts as minus infinity, so any finite date replaces it.
        // The strict comparison below leaves an equal or later stored date alone.
        const Date current = device.lastSeenAt.value_or(Date{-std::numeric_limits<double>::infinity()});
        if (it->second > current) device.lastSeenAt = it->second;
    }
    return merged;
}

PerDeviceWire::CredentialSegments credentialSegments(const PairingRegistry& registry,
                                                     const std::map<std::string, Date>& seen) {
    return PerDeviceWire::usbCredentialSegments(mergedRegistry(registry, seen));
}

std::vector<CredentialPair> credentialOrder(const PairingRegistry& registry, const std::map<std::string, Date>& seen) {
    return PerDeviceWire::usbCredentialOrder(mergedRegistry(registry, seen));
}

bool isStillCurrent(std::string_view identity, const Data& key, bool legacy, std::string_view binding,
                    const std::optional<std::string>& currentBinding, const std::optional<PairingRegistry>& registry) {
    if (!currentBinding || *currentBinding != binding) return false;
    if (!registry || !registry->isValid()) return false;
    const auto record = std::find_if(registry->devices.begin(), registry->devices.end(),
                                     [&](const PairedDevice& d) { return d.deviceID == identity; });
    // The identity alone is not enough: if the record's key was replaced while the dial was under
    // way, the connection no longer counts as current.
    return record != registry->devices.end() && record->key == key && record->legacy == legacy;
}

std::optional<PerDeviceUSBTrial::Credential> dialRound(const PerDeviceWire::CredentialSegments& segments,
                                                       std::string_view binding, USBExhaustionLog& log,
                                                       const Attempt& attempt, const EventSink& report) {
    PerDeviceUSBTrial trial(segments);
    auto credential = trial.current();
    // Without a single credential there is nothing to dial.
    if (!credential) return std::nullopt;
    for (;;) {
        const auto outcome = attempt(*credential);
        const auto decision = trial.record(outcome);
        // For tryNext and tryLegacy, record has filled in the credential, so the dereference at
        // the top of the loop holds. The continue there belongs to the for loop, not to the
        // switch.
        switch (decision.kind) {
            case PerDeviceUSBTrial::Decision::Kind::tryNext:
            case PerDeviceUSBTrial::Decision::Kind::tryLegacy: credential = decision.credential; continue;
            case PerDeviceUSBTrial::Decision::Kind::stop:
                // Stop covers both success and giving up, so the outcome tells them apart; on
                // success credential is still the one just dialled.
                if (outcome == PerDeviceUSBTrial::Outcome::connected) return credential;
                return std::nullopt;
            case PerDeviceUSBTrial::Decision::Kind::exhausted:
                if (log.shouldLog(binding, USBExhaustionLog::fingerprint(segments.modern, segments.legacy)))
                    report(exhaustedEvent, Json{{"count", trial.count()}});
                return std::nullopt;
        }
    }
}

}  // namespace PerDeviceUSB

}  // namespace zd::shared
