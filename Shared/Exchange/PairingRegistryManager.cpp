/*
 * Keeps the registry of paired iPads, working from disk on each call instead of from a cached
 * copy. A change takes a fresh snapshot, edits that copy in memory and passes it to
 * verifiedSaveLocked() with a condition the stored result must meet. All of this happens inside
 * one onQueue() block, so reading, editing and saving are not interleaved with another change on
 * the same queue. The registry counts only if it carries the id of the Mac's legacy pairing. Where
 * it cannot be used, changes are refused, and recover() is the way back for some of those states.
 */
#include "Shared/Exchange/PairingRegistryManager.hpp"

#include <algorithm>

#include "Shared/Trust/DeviceProof.hpp"

namespace zd::shared {

namespace fs = std::filesystem;

namespace {

using StateCase = PairingRegistryManager::State::Case;

// The general refusal, given when the registry cannot be used, when it belongs to another Mac id,
// or when a save cannot be verified.
PairingIssueFailure unavailable() { return PairingIssueFailure(PairingIssueFailureCase::unavailable); }

// A registry operation's failure as the exchange sees it; other errors pass unchanged.
template <class F>
auto mapped(F&& operation) {
    try {
        return std::forward<F>(operation)();
    } catch (const PairingRegistry::Failure& e) {
        // Only full and replacementPending keep their meaning. Any other registry failure, for
        // example duplicateKey, turns into unavailable.
        if (e.kind() == RegistryFailureCase::full) throw PairingIssueFailure(PairingIssueFailureCase::full);
        if (e.kind() == RegistryFailureCase::replacementPending)
            throw PairingIssueFailure(PairingIssueFailureCase::replacementPending);
        throw unavailable();
    }
}

std::string_view caseName(RegistryFailureCase c) {
    using C = RegistryFailureCase;
    // There is no default branch, which lets the compiler warn when a new failure kind lacks a
    // name. The return after the switch covers values outside the enumeration.
    switch (c) {
        case C::invalid: return "invalid";
        case C::invalidMacID: return "invalidMacID";
        case C::invalidDeviceID: return "invalidDeviceID";
        case C::invalidKey: return "invalidKey";
        case C::invalidLegacy: return "invalidLegacy";
        case C::invalidName: return "invalidName";
        case C::invalidModel: return "invalidModel";
        case C::invalidReplaces: return "invalidReplaces";
        case C::duplicateDeviceID: return "duplicateDeviceID";
        case C::duplicateKey: return "duplicateKey";
        case C::full: return "full";
        case C::missing: return "missing";
        case C::cannotReplaceLegacy: return "cannotReplaceLegacy";
        case C::randomUnavailable: return "randomUnavailable";
        case C::replacementPending: return "replacementPending";
    }
    return "unknown";
}

// The pointer leads into registry.devices and is valid only until that list changes or the
// registry goes away. It is null when no record has the id.
const PairedDevice* firstRecord(const PairingRegistry& registry, std::string_view deviceID) {
    const auto it = std::find_if(registry.devices.begin(), registry.devices.end(),
                                 [&](const PairedDevice& d) { return d.deviceID == deviceID; });
    return it == registry.devices.end() ? nullptr : &*it;
}

bool hasRecord(const PairingRegistry& registry, std::string_view deviceID) {
    return firstRecord(registry, deviceID) != nullptr;
}

// The effect of PairingRegistry::remove, returning what was removed.
PairedDevice removeRecord(PairingRegistry& registry, std::string_view deviceID) {
    const PairedDevice* record = firstRecord(registry, deviceID);
    if (!record) throw PairingRegistry::Failure(RegistryFailureCase::missing);
    // Copied before the removal, because the pointer must not be used once the list has changed.
    PairedDevice removed = *record;
    registry.remove(deviceID);
    return removed;
}

}  // namespace

// PairingRegistryManagerError

PairingRegistryManagerError::PairingRegistryManagerError(Case c, std::string text)
    : Error(c == Case::unavailable ? "无法恢复 iPad 配对登记表：" + text : "当前配对登记表仍可使用，不需要恢复。"),
      case_(c),
      text_(std::move(text)) {}

PairingRegistryManagerError PairingRegistryManagerError::unavailable(std::string text) {
    return PairingRegistryManagerError(Case::unavailable, std::move(text));
}

PairingRegistryManagerError PairingRegistryManagerError::recoveryNotAllowed() {
    return PairingRegistryManagerError(Case::recoveryNotAllowed, {});
}

// PairingRegistryManager

PairingRegistryManager::PairingRegistryManager(fs::path directory, fs::path pairingURL, std::shared_ptr<Queue> queue,
                                               std::function<void(const std::string&)> onDiagnostic)
    : store_(PairingRegistryStore(std::move(directory)).withClock(queue->clock())),
      pairingURL_(std::move(pairingURL)),
      queue_(std::move(queue)),
      onDiagnostic_(std::move(onDiagnostic)) {}

// The methods ending in Locked take no mutex; being on the queue is their lock. Calling one from
// elsewhere would let another change slip between its read and its save.
void PairingRegistryManager::requireQueue() const {
    ZD_PRECONDITION(queue_->isCurrent(), "the registry manager's work runs only on its queue");
}

// Sorts what is on disk into one state without letting an Error escape. The pairing is filled in
// whenever it could be read, even if the registry then turns out to be unusable.
PairingRegistryManager::Snapshot PairingRegistryManager::snapshotLocked() const {
    requireQueue();
    Snapshot snapshot;
    try {
        // Read first, because its id is the yardstick for the registry below. If it fails, the
        // registry is not looked at and the pairing stays empty.
        snapshot.pairing = store_.loadLegacyPairing(pairingURL_);
    } catch (const Error& e) {
        snapshot.state = State::unavailable(e.what());
        return snapshot;
    }
    try {
        if (auto registry = store_.load()) {
            // A registry with another Mac id is not passed on with the state, so callers cannot
            // work on it by mistake. Only the empty and ready states receive the registry.
            if (registry->macID != snapshot.pairing->id)
                snapshot.state = State::of(StateCase::macMismatch);
            else if (registry->devices.empty())
                snapshot.state = State::empty(std::move(*registry));
            else
                snapshot.state = State::ready(std::move(*registry));
        } else {
            // The marker tells two missing registries apart: with it there was one before, so it
            // is lost; without it none was ever imported.
            snapshot.state = State::of(store_.hasMigrationMarker() ? StateCase::lost : StateCase::absent);
        }
    } catch (const RegistryStoreFailure& e) {
        // These kinds get states of their own because recover() treats them differently: it
        // accepts lost and unavailable but refuses directoryMissing.
        if (e.kind() == RegistryStoreFailure::Case::directoryMissing)
            snapshot.state = State::of(StateCase::directoryMissing);
        else if (e.kind() == RegistryStoreFailure::Case::registryLost)
            snapshot.state = State::of(StateCase::lost);
        else
            snapshot.state = State::unavailable(e.what());
    } catch (const Error& e) {
        snapshot.state = State::unavailable(e.what());
    }
    return snapshot;
}

PairingRegistryManager::Base PairingRegistryManager::mutationBaseLocked(
    const std::optional<std::string>& expectedMacID) const {
    // Each change starts from what is on disk now, not from an earlier snapshot. The caller
    // receives its own copy, so an edit that throws halfway leaves the file as it was.
    auto snapshot = snapshotLocked();
    if (!snapshot.state.usable() || !snapshot.pairing) throw unavailable();
    // With an expected id, both the pairing and the registry must still carry it. If the Mac's
    // pairing was replaced since the caller noted the id, the change is refused instead of landing
    // in the new registry.
    if (expectedMacID && (snapshot.pairing->id != *expectedMacID || snapshot.state.registry->macID != *expectedMacID))
        throw unavailable();
    return Base{std::move(*snapshot.pairing), std::move(*snapshot.state.registry)};
}

PairingRegistry PairingRegistryManager::verifiedSaveLocked(const PairingRegistry& registry,
                                                           const PostCondition& post) const {
    requireQueue();
    // After an ordinary save the registry passed in stands for what is stored, and the condition
    // is tested on it without reading the file again.
    PairingRegistry written = registry;
    if (store_.save(registry) == PairingRegistryStore::SaveResult::publishedDurabilityUnknown) {
        // The file is in place but the folder sync failed: believe only what reads back.
        auto back = store_.load();
        if (!back || back->macID != registry.macID) throw unavailable();
        written = std::move(*back);
    }
    // Throwing here does not undo the save, so the file may already hold the new registry. Callers
    // should use the returned registry, which may be the one read back, and not their edited copy.
    if (!post(written)) throw unavailable();
    return written;
}

PairingRegistryManager::State PairingRegistryManager::state() {
    return onQueue([&] { return snapshotLocked().state; });
}

// Joins each record with the separately stored seen times, without writing anything back. An
// unusable registry gives an empty list, so the list alone cannot tell that case from having no
// devices; state() can.
std::vector<PairingRegistryManager::DeviceSummary> PairingRegistryManager::devicesForDisplay() {
    return onQueue([&] {
        const auto snapshot = snapshotLocked();
        if (!snapshot.state.usable()) return std::vector<DeviceSummary>{};
        const auto& registry = *snapshot.state.registry;
        const auto seen = store_.readAllSeen(registry, queue_->clock()->wall());

        std::vector<DeviceSummary> perDevice, legacy;
        for (const auto& d : registry.devices) {
            DeviceSummary s{d.deviceID, d.name,       d.model,    d.addedAt, d.lastSeenAt,
                            d.legacy,   d.confirmed,  d.replaces, d.previousDeviceIDs.value_or(std::vector<std::string>{})};
            // The later time wins: a record last seen at 10:00 with a stored time of 10:05 shows
            // 10:05. With no time in the record, the stored one is taken as it is.
            if (const auto it = seen.find(d.deviceID); it != seen.end())
                s.lastSeenAt = s.lastSeenAt ? std::max(*s.lastSeenAt, it->second) : it->second;
            (d.legacy ? legacy : perDevice).push_back(std::move(s));
        }
        // Newest first. The id settles equal times, because std::sort promises no order for equal
        // elements and the list could otherwise shuffle between calls.
        std::sort(perDevice.begin(), perDevice.end(), [](const DeviceSummary& a, const DeviceSummary& b) {
            if (a.addedAt != b.addedAt) return a.addedAt > b.addedAt;
            return a.deviceID < b.deviceID;
        });
        // Legacy records go after the per-device ones whatever their date, in registry order.
        perDevice.insert(perDevice.end(), legacy.begin(), legacy.end());
        return perDevice;
    });
}

// An empty result has three possible reasons: the registry is unusable, the id is unknown, or the
// record has no earlier ids.
std::vector<std::string> PairingRegistryManager::previousDeviceIDs(std::string_view deviceID) {
    return onQueue([&] {
        const auto snapshot = snapshotLocked();
        if (!snapshot.state.usable()) return std::vector<std::string>{};
        const PairedDevice* record = firstRecord(*snapshot.state.registry, deviceID);
        return record ? record->previousDeviceIDs.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
    });
}

PairedDevice PairingRegistryManager::issueLegacy(Date now, const std::optional<std::string>& expectedMacID) {
    return onQueue([&] {
        // Named members, not a structured binding: clang-14 cannot capture bindings in lambdas.
        Base base = mutationBaseLocked(expectedMacID);
        const WirelessPairing& pairing = base.pairing;
        PairingRegistry& registry = base.registry;
        const auto firstLegacy = [](const PairingRegistry& r) {
            const auto it = std::find_if(r.devices.begin(), r.devices.end(), [](const auto& d) { return d.legacy; });
            return it == r.devices.end() ? nullptr : &*it;
        };
        // Issuing is repeatable: an existing legacy record is returned as it stands, with no new
        // key, no save and no use of now.
        if (const PairedDevice* existing = firstLegacy(registry)) return *existing;
        mapped([&] { return registry.issueLegacy(now, PairingRegistry::secureRandom); });
        // The legacy record must carry the Mac's pairing id as its device id. The condition also
        // guarantees that the lookup in the return statement finds a record.
        const auto written = verifiedSaveLocked(registry, [&](const PairingRegistry& r) {
            const PairedDevice* legacy = firstLegacy(r);
            return r.macID == pairing.id && legacy && legacy->deviceID == pairing.id;
        });
        return *firstLegacy(written);
    });
}

// Reduces the record to id and key for a caller that needs just the credential. Here the Mac id is
// required, and the time comes from the queue's clock.
WirelessPairing PairingRegistryManager::issueLegacy(const std::string& expectedMacID) {
    const auto record = issueLegacy(queue_->clock()->wall(), expectedMacID);
    return WirelessPairing{record.deviceID, record.key};
}

PairedDevice PairingRegistryManager::add(const PairingRedemptionRequest& request, const Data& exporter, Date now,
                                         const std::optional<std::string>& expectedMacID) {
    return onQueue([&] {
        // Named members, not a structured binding: clang-14 cannot capture bindings in lambdas.
        Base base = mutationBaseLocked(expectedMacID);
        PairingRegistry& registry = base.registry;
        // A replacement only with a proof that the iPad holds the old key; otherwise a new iPad.
        std::optional<std::string> replacing;
        if (request.replacesDeviceID() && request.replacementProof()) {
            // An unknown target, a legacy one or a failed proof raises no error. The replacement
            // is left empty and the iPad is added as a new device, so a bad proof cannot be used
            // to push out another record.
            const PairedDevice* target = firstRecord(registry, *request.replacesDeviceID());
            if (target && !target->legacy &&
                DeviceProof::verifyReplacement(*request.replacesDeviceID(), *request.replacementProof(), exporter,
                                               registry))
                replacing = *request.replacesDeviceID();
        }
        // Only this step is mapped, so that a full registry or a pending replacement reaches the
        // caller as such and not as a general failure.
        const auto added = mapped([&] {
            return registry.add(request.name(), request.model(), replacing, now, PairingRegistry::secureRandom);
        });
        const auto written = verifiedSaveLocked(registry, [&](const PairingRegistry& r) {
            const PairedDevice* record = firstRecord(r, added.deviceID);
            // The key is compared as well as the id. After a read-back, a record with the same id
            // but another key would leave the iPad with a credential the registry does not know.
            return record && record->key == added.key;
        });
        return *firstRecord(written, added.deviceID);
    });
}

IssuedDeviceCredential PairingRegistryManager::issueDevice(const PairingRedemptionRequest& request,
                                                           const Data& exporter, const std::string& expectedMacID) {
    const auto record = add(request, exporter, queue_->clock()->wall(), expectedMacID);
    return IssuedDeviceCredential{record.deviceID, record.key};
}

void PairingRegistryManager::confirm(std::string_view deviceID) {
    onQueue([&] {
        // Registry failures are not mapped here, so confirmDevice() can still report their exact
        // kind.
        auto registry = mutationBaseLocked(std::nullopt).registry;
        registry.confirm(deviceID);
        verifiedSaveLocked(registry, [&](const PairingRegistry& r) {
            const PairedDevice* record = firstRecord(r, deviceID);
            return record && record->confirmed;
        });
    });
}

// Lets no std::exception through: a failure goes to the diagnostic callback, or nowhere if none is
// set. The record then stays unconfirmed, and commitSeen() can still pick it up once a later seen
// time exists.
void PairingRegistryManager::confirmDevice(const std::string& deviceID) {
    try {
        confirm(deviceID);
    } catch (const std::exception& e) {
        if (onDiagnostic_) onDiagnostic_(diagnostic(e, deviceID));
    }
}

std::string PairingRegistryManager::diagnostic(const std::exception& error, std::string_view deviceID) {
    // The stable code is used instead of the error's own text; a type not tested below stays
    // unknown.
    std::string code = "unknown";
    if (const auto* r = dynamic_cast<const PairingRegistry::Failure*>(&error))
        code = caseName(r->kind());
    else if (const auto* i = dynamic_cast<const PairingIssueFailure*>(&error))
        code = i->code();
    else if (dynamic_cast<const ManagerError*>(&error))
        code = "manager";
    // Only the first four characters of the id are shown, enough to match a record without writing
    // it out in full. A shorter id is used whole, since substr() stops at the end.
    return "确认 iPad 配对记录失败：" + code + "（设备 " + std::string(deviceID.substr(0, 4)) + "）";
}

PairingRegistryManager::RemovedDevice PairingRegistryManager::remove(std::string_view deviceID) {
    return onQueue([&] {
        auto registry = mutationBaseLocked(std::nullopt).registry;
        // An unknown id throws missing before anything is saved.
        const auto removed = removeRecord(registry, deviceID);
        verifiedSaveLocked(registry, [&](const PairingRegistry& r) { return !hasRecord(r, deviceID); });
        // The earlier ids are returned because they leave the registry together with the record,
        // and the caller could not look them up afterwards.
        return RemovedDevice{removed.deviceID, removed.previousDeviceIDs.value_or(std::vector<std::string>{})};
    });
}

void PairingRegistryManager::rename(std::string_view deviceID, std::string_view name) {
    onQueue([&] {
        auto registry = mutationBaseLocked(std::nullopt).registry;
        registry.rename(deviceID, name);
        // The name is read back from the record because rename() may store a tidied form, and
        // comparing with the argument could then fail a good save. The dereference relies on
        // rename() having refused an unknown id.
        const std::string normalized = firstRecord(registry, deviceID)->name;
        verifiedSaveLocked(registry, [&](const PairingRegistry& r) {
            const PairedDevice* record = firstRecord(r, deviceID);
            return record && record->name == normalized;
        });
    });
}

// Takes back a legacy record that no device has used yet. False means there was nothing to take
// back or the record is in use; an unusable registry or a failed save still throws.
bool PairingRegistryManager::removeFreshLegacy(std::string_view deviceID, bool isFreshPairing) {
    if (!isFreshPairing) return false;
    return onQueue([&] {
        auto registry = mutationBaseLocked(std::nullopt).registry;
        const PairedDevice* record = firstRecord(registry, deviceID);
        if (!record || !record->legacy || record->lastSeenAt) return false;
        // Seen times are also kept outside the registry, so a device may have connected although
        // its record shows no time. Without this second look, a credential in use could be
        // removed.
        if (store_.readAllSeen(registry, queue_->clock()->wall()).contains(std::string(deviceID))) return false;
        mapped([&] { return removeRecord(registry, deviceID); });
        verifiedSaveLocked(registry, [&](const PairingRegistry& r) { return !hasRecord(r, deviceID); });
        return true;
    });
}

void PairingRegistryManager::removeAll() {
    onQueue([&] {
        const auto pairing = mutationBaseLocked(std::nullopt).pairing;
        // Saves a new registry with the same Mac id instead of deleting the file, so the next
        // snapshot reads as empty and not as lost. The pairing itself is only read.
        verifiedSaveLocked(PairingRegistry(pairing.id), [&](const PairingRegistry& r) {
            return r.macID == pairing.id && r.devices.empty();
        });
    });
}

// Confirms records whose device has been seen since it was added, and returns the ids that are
// confirmed in the stored result. This covers devices whose direct confirmation never arrived.
std::vector<std::string> PairingRegistryManager::commitSeen(Date now) {
    return onQueue([&] {
        auto snapshot = snapshotLocked();
        if (!snapshot.state.usable()) throw unavailable();
        auto registry = std::move(*snapshot.state.registry);
        const auto seen = store_.readAllSeen(registry, now);

        // The loop runs over a sorted copy because markSeen() changes the registry and may drop
        // other records. Sorting by id makes the order in which replacements take effect
        // independent of the file's order.
        auto byID = registry.devices;
        std::stable_sort(byID.begin(), byID.end(),
                         [](const PairedDevice& a, const PairedDevice& b) { return a.deviceID < b.deviceID; });
        std::vector<std::string> committed;
        for (const auto& record : byID) {
            const auto it = seen.find(record.deviceID);
            // The seen time must be strictly later than the adding: added at 100 and seen at 100
            // is skipped, seen at 101 counts. Records already confirmed are passed over, so their
            // newer seen times are not written here.
            if (record.confirmed || it == seen.end() || !(it->second > record.addedAt)) continue;
            try {
                registry.markSeen(record.deviceID, it->second);
            } catch (const PairingRegistry::Failure&) {
                continue;  // removed by a replacement committed just before
            }
            committed.push_back(record.deviceID);
        }
        // With nothing to confirm, the file is not rewritten.
        if (committed.empty()) return committed;

        // The condition accepts any registry because the check follows per record: an id that is
        // absent or unconfirmed in the result is dropped from the list, without failing the
        // others.
        const auto written = verifiedSaveLocked(registry, [](const PairingRegistry&) { return true; });
        std::erase_if(committed, [&](const std::string& id) {
            const PairedDevice* record = firstRecord(written, id);
            return !record || !record->confirmed;
        });
        return committed;
    });
}

void PairingRegistryManager::recover(Date now) {
    onQueue([&] {
        const auto snapshot = snapshotLocked();
        const auto c = snapshot.state.kind;
        // Recovery replaces the registry with an empty one, so it is limited to states where the
        // present one cannot be used. Ready, empty, absent and directoryMissing are refused.
        if (c != StateCase::unavailable && c != StateCase::macMismatch && c != StateCase::lost)
            throw ManagerError::recoveryNotAllowed();
        // The pairing is loaded again because an unavailable state may stem from the pairing
        // itself, and then the snapshot holds none. Without its id no new registry can be made, so
        // this fails before anything on disk is touched.
        const WirelessPairing pairing = [&] {
            try {
                return store_.loadLegacyPairing(pairingURL_);
            } catch (const Error& e) {
                throw ManagerError::unavailable(e.what());
            }
        }();
        // The marker first, so that the directory is never taken for one that was never imported.
        store_.ensureMigrationMarker(now);
        // The old registry is set aside before the empty one is saved. If work stops in between,
        // the marker without a registry reads as lost, a state from which recover() can be run
        // again.
        store_.quarantineRegistry(now);
        verifiedSaveLocked(PairingRegistry(pairing.id), [&](const PairingRegistry& r) {
            return r.macID == pairing.id && r.devices.empty();
        });
    });
}

}  // namespace zd::shared
