// The paired-iPad list: rows, banner and empty text from the registry, renaming, removal (which may
// release the Mac from the iPad that uses it), rebuilding a broken registry and the periodic commit
// of the seen dates. Registry work runs on the manager's queue; the main executor only awaits it.
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "Shared/Exchange/PairingCredentialIssuer.hpp"
#include "Shared/Handoff/HandoffRecords.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/Model/ConnectionSetup/RegistryWork.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller {

namespace {

using Manager = shared::PairingRegistryManager;
using Presentation = shared::PairingRegistryPresentation;

// ICU hands the default time zone to the caller to own, hence the unique_ptr, and keeps its ID as
// UTF-16, so the ID is converted to UTF-8 before it joins the locale name and the time in the
// presentation.
Presentation pairedPresentation(Date now) {
    icu::UnicodeString zoneID;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    zone->getID(zoneID);
    std::string zoneText;
    zoneID.toUTF8String(zoneText);
    return Presentation{now, icu::Locale::getDefault().getName(), zoneText};
}

}  // namespace

Awaitable<Manager::State> ConnectionSetup::readRegistryState() {
    auto reading = performRegistryOperation<Manager::State>([](Manager& m) { return m.state(); });
    co_return co_await std::move(reading);
}

// State and devices are two separate registry operations, awaited in that order, so the snapshot
// is not one atomic read of the registry.
Awaitable<ConnectionSetup::RegistrySnapshot> ConnectionSetup::readRegistry() {
    RegistrySnapshot snapshot;
    auto state = performRegistryOperation<Manager::State>([](Manager& m) { return m.state(); });
    snapshot.state = co_await std::move(state);
    auto devices = performRegistryOperation<std::vector<Manager::DeviceSummary>>(
        [](Manager& m) { return m.devicesForDisplay(); });
    snapshot.devices = co_await std::move(devices);
    co_return snapshot;
}

// Gathers on the calling thread what decides which iPad uses this Mac. Each missing hook has a
// fallback: no support directory gives an empty path, and no Sidecar reader gives the unknown
// state.
ConnectionSetup::LeaseOwnershipSnapshot ConnectionSetup::readLeaseOwnership() const {
    LeaseOwnershipSnapshot snapshot;
    const auto support = system_.applicationSupport ? system_.applicationSupport() : std::filesystem::path();
    const shared::HandoffStore store(shared::HandoffStore::rootIn(support));
    snapshot.lease = store.read<shared::IPadConnectionLease>();
    try {
        snapshot.ownership = shared::MacControlOwnershipStore(shared::MacControlOwnershipStore::defaultURL(support)).load(now());
    } catch (const std::exception&) {
        // An ownership record that fails to load counts as no ownership, so callers see one absent
        // value for both cases.
        snapshot.ownership.reset();
    }
    snapshot.sidecarState = sidecarStateReader ? sidecarStateReader() : shared::SidecarConnectionState::unknown;
    return snapshot;
}

// Without the hook nothing counts as held by Sidecar.
bool ConnectionSetup::sidecarHolding(const LeaseOwnershipSnapshot& snapshot) const {
    return sidecarHoldingAppliedTarget &&
           sidecarHoldingAppliedTarget(snapshot.lease, snapshot.ownership, snapshot.sidecarState);
}

Awaitable<void> ConnectionSetup::refreshPairedDevicesNow() {
    // Keeps the model alive across the suspension below, as the published fields are written after
    // it.
    const auto self = shared_from_this();
    checkWirelessUpdate();
    auto reading = readRegistry();
    const auto snapshot = co_await std::move(reading);
    const auto presentation = pairedPresentation(now());
    const auto lease = readLeaseOwnership();
    const auto active = Presentation::activeDevice(lease.lease, lease.ownership, sidecarHolding(lease), now(), uptime());
    // With no active device the rows get no ID and a false legacy flag, so none is marked by a
    // stale value.
    pairedDevices = presentation.rows(snapshot.devices, snapshot.state, active ? active->deviceID : std::nullopt,
                                      active ? active->legacy : false);
    pairedDeviceBanner = presentation.banner(snapshot.state, *wirelessUpdateNeeded);
    pairedDeviceEmptyMessage = presentation.emptyMessage(snapshot.devices, snapshot.state);
    const bool anyConfirmed =
        std::any_of(snapshot.devices.begin(), snapshot.devices.end(), [](const auto& d) { return d.confirmed; });
    // With a usable registry and no confirmed device, an empty list included, the stored receipt
    // no longer vouches for anything and is withdrawn. One confirmed device is enough to keep it.
    // While an issuer exists this is skipped, because pairingPersisted starts a refresh and then
    // sets the confirmation itself, which this refresh must not undo.
    if (snapshot.state.usable() && !pairingIssuer_ && !anyConfirmed) {
        try {
            defaults().remove(receiptFingerprintKey);
        } catch (const std::exception&) {
            // The confirmation is withdrawn below all the same.
        }
        pairingConfirmed = false;
    }
}

// Fire-and-forget form for callers that cannot await. The queued task holds a weak pointer, so
// waiting to run does not keep the model alive.
void ConnectionSetup::refreshPairedDevices() {
    std::weak_ptr<ConnectionSetup> weak = weak_from_this();
    (void)spawn(main_, op().withStopSource(lifetime_).child(), [weak](Op) -> Awaitable<void> {
        auto self = weak.lock();
        // The lambda is not itself a coroutine, so it must return an awaitable here too; this one
        // finishes without doing anything.
        if (!self) return [](std::shared_ptr<ConnectionSetup>) -> Awaitable<void> { co_return; }(nullptr);
        return self->refreshPairedDevicesNow();
    });
}

// Answers without awaiting the registry: lease and ownership are read fresh, while the device's
// earlier IDs come from the rows last published. An ID that is not in those rows is matched with
// no earlier IDs.
bool ConnectionSetup::isPairedDeviceInUse(const std::string& deviceID, bool legacy) {
    const auto lease = readLeaseOwnership();
    const auto active = Presentation::activeDevice(lease.lease, lease.ownership, sidecarHolding(lease), now(), uptime());
    // The earlier identities as the list shows them, read with the list on the registry's queue.
    const auto& rows = *pairedDevices;
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.deviceID == deviceID; });
    const auto previous = row != rows.end() ? row->previousDeviceIDs : std::vector<std::string>{};
    return Presentation::matches(active, deviceID, legacy, previous);
}

// Runs one change on the registry's queue and returns whether it succeeded. A failure has already
// been put in the notice, so callers only need to stop.
Awaitable<bool> ConnectionSetup::changeRegistry(std::function<void(Manager&)> change) {
    std::optional<std::string> failure;
    try {
        auto changing = performRegistryOperation<bool>([change](Manager& m) {
            change(m);
            return true;
        });
        co_await std::move(changing);
    } catch (const Cancelled&) {
        // Cancellation leaves as an exception and must not turn into a notice, so this handler
        // comes before the general one.
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) notice = *failure;
    co_return !failure;
}

Awaitable<void> ConnectionSetup::renamePairedDevice(std::string deviceID, std::string name) {
    if (*busy) co_return;
    // Nothing suspends between the test and this assignment, so two changes started on the main
    // executor cannot both get past the test.
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    auto renaming = changeRegistry([deviceID, name](Manager& m) { m.rename(deviceID, name); });
    const bool renamed = co_await std::move(renaming);
    if (!renamed) co_return;
    auto refreshing = refreshPairedDevicesNow();
    co_await std::move(refreshing);
    notice = std::string("已重命名这台 iPad。");
}

Awaitable<void> ConnectionSetup::removePairedDevice(std::string deviceID, bool legacy) {
    if (*busy) co_return;
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    // Lease, ownership, block reason and Sidecar holding are read before the record is deleted, so
    // the removal is judged on the situation that held while the device was still listed.
    const auto lease = readLeaseOwnership();
    const auto blocked = ownershipReleaseBlockedReason ? ownershipReleaseBlockedReason() : std::nullopt;
    const bool holding = sidecarHolding(lease);
    std::weak_ptr<ConnectionSetup> weak = self;
    // Passed into the removal, which decides when to call it. It yields the removed device's
    // earlier IDs, or an empty list, with the registry untouched, if the model has gone.
    auto deleteRecord = [weak, deviceID]() -> Awaitable<std::vector<std::string>> {
        auto model = weak.lock();
        if (!model) return []() -> Awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; }();
        return model->performRegistryOperation<std::vector<std::string>>(
            [deviceID](Manager& m) { return m.remove(deviceID).previousDeviceIDs; });
    };
    // Stays empty when no release hook is set, so the removal is told that it has no means of
    // releasing.
    Presentation::ExpectedReleaseOperation release;
    if (releaseOwnership) release = releaseOwnership;
    std::optional<Presentation::ReleaseResult> result;
    std::optional<std::string> failure;
    try {
        auto removing = Presentation::PairedDeviceRemoval::perform(deviceID, legacy, lease.lease, lease.ownership, holding,
                                                                   lease.sidecarState, blocked, now(), uptime(),
                                                                   deleteRecord, release);
        result = co_await std::move(removing);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Past this return the result holds a value, which the notice below relies on. A blocked or
    // failed release arrives inside that result, so the list is still refreshed and the notice
    // reports it.
    if (failure) {
        notice = *failure;
        co_return;
    }
    auto refreshing = refreshPairedDevicesNow();
    co_await std::move(refreshing);
    notice = Presentation::removalNotice(legacy, result->blockedReason, result->releaseFailure);
}

Awaitable<void> ConnectionSetup::recoverPairedRegistry() {
    if (*busy) co_return;
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    // The time is taken here, when the change is built, not when the registry's queue gets to run
    // it.
    auto recovering = changeRegistry([when = now()](Manager& m) { m.recover(when); });
    const bool recovered = co_await std::move(recovering);
    if (!recovered) co_return;
    auto refreshing = refreshPairedDevicesNow();
    co_await std::move(refreshing);
    notice = std::string("已重建配对列表。所有 iPad 需要重新扫码，原列表已改名保留。");
    checkWirelessUpdate();
    if (videoServiceEnabled()) startVideoService();
}

// Gives commitSeenNow a short key for telling a repeated failure from a new one. Known registry
// errors map to fixed words; others use their dynamic type, so a std::runtime_error is keyed by
// its type name whatever its message says.
std::string ConnectionSetup::seenFailureCategory(const std::exception& error) {
    if (const auto* issue = dynamic_cast<const shared::PairingIssueFailure*>(&error)) {
        switch (issue->kind()) {
            case shared::PairingIssueFailureCase::full: return "full";
            case shared::PairingIssueFailureCase::replacementPending: return "replacementPending";
            case shared::PairingIssueFailureCase::unavailable: return "unavailable";
        }
    }
    if (dynamic_cast<const Manager::ManagerError*>(&error)) return "manager";
    // The platform's description of the dynamic type.
    int status = 0;
    // The demangled name is allocated with malloc, so it is copied into a string before being
    // freed. If demangling fails the raw type name serves, and freeing a null pointer is harmless.
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string described = status == 0 && name ? name : typeid(error).name();
    std::free(name);
    return described;
}

void ConnectionSetup::commitSeenInBackground() {
    if (seenCommitInFlight_) return;
    // Set before the task is spawned, so a second call made before the first task starts also
    // returns early.
    seenCommitInFlight_ = true;
    std::weak_ptr<ConnectionSetup> weak = weak_from_this();
    (void)spawn(main_, op().withStopSource(lifetime_).child(), [weak](Op) -> Awaitable<void> {
        auto self = weak.lock();
        if (!self) return [](std::shared_ptr<ConnectionSetup>) -> Awaitable<void> { co_return; }(nullptr);
        return self->commitSeenNow();
    });
}

Awaitable<void> ConnectionSetup::commitSeenNow() {
    const auto self = shared_from_this();
    auto reading = readRegistryState();
    const auto state = co_await std::move(reading);
    if (!state.usable()) {
        // An unusable registry is not written to, and the last failure category stays as it was.
        seenCommitInFlight_ = false;
        co_return;
    }
    std::optional<std::pair<std::string, std::string>> failure;
    try {
        auto committing = performRegistryOperation<bool>([when = now()](Manager& m) {
            (void)m.commitSeen(when);
            return true;
        });
        co_await std::move(committing);
    } catch (const Cancelled&) {
        // Cleared before rethrowing; otherwise every later periodic commit would return at the
        // in-flight check.
        seenCommitInFlight_ = false;
        throw;
    } catch (const std::exception& e) {
        failure.emplace(seenFailureCategory(e), e.what());
    }
    // Only a change of category is journalled. Failures full, full, manager, full write three
    // entries; a success in between resets the memory, so the next full is written again.
    if (!failure) {
        lastSeenFailureCategory_.reset();
    } else if (lastSeenFailureCategory_ != failure->first) {
        lastSeenFailureCategory_ = failure->first;
        system_.journal("pairing.registry.seen", "[" + failure->first + "] " + failure->second);
    }
    auto refreshing = refreshPairedDevicesNow();
    co_await std::move(refreshing);
    // Cleared only after the refresh, so a new commit cannot start while this one is still
    // updating the list.
    seenCommitInFlight_ = false;
}

}  // namespace zd::controller
