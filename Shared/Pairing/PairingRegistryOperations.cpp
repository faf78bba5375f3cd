/*
 * Carries out the changes to a registry: adding, confirming, renaming and removing records, and
 * making the legacy one. A replacement takes two steps: add() appends an unconfirmed record that
 * names its target, and confirm() or markSeen() later erases the target through
 * commitReplacement(). Until then both records are in the list and both keys are among its
 * credentials. Random bytes come from an exchangeable source, whose length is checked at each
 * draw.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/PairingText.hpp"

namespace zd::shared {

namespace {

using C = RegistryFailureCase;

bool keyInUse(const std::vector<PairedDevice>& records, const Data& key) {
    return std::any_of(records.begin(), records.end(), [&](const auto& d) { return d.key == key; });
}

Data draw(const PairingRegistry::RandomSource& random, std::size_t count) {
    Data bytes = random(count);
    // add() splits the bytes at a fixed position, so a source that returns another length has to
    // be stopped here.
    if (bytes.size() != count) throw PairingRegistry::Failure(C::randomUnavailable);
    return bytes;
}

}  // namespace

Data PairingRegistry::secureRandom(std::size_t count) {
    Data bytes(count);
    // RAND_bytes takes its count as an int, so a larger one must be refused before the cast.
    if (count > static_cast<std::size_t>(INT_MAX)) throw Failure(C::randomUnavailable);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw Failure(C::randomUnavailable);
    return bytes;
}

PairedDevice PairingRegistry::add(std::string_view name, std::optional<std::string_view> model,
                                  std::optional<std::string> replacing, Date now, const RandomSource& random) {
    if (!isValidDeviceID(macID)) throw Failure(C::invalidMacID);
    auto newName = normalizedName(name);
    if (!newName) throw Failure(C::invalidName);
    const auto newModel = model ? normalizedModel(std::string(*model)) : std::nullopt;

    // Everything below works on a copy, so a failure leaves this registry as it was.
    PairingRegistry next = *this;
    if (!replacing) {
        if (next.devices.size() >= maximumDevices) throw Failure(C::full);
    } else {
        const auto target = next.existingIndexOf(*replacing);
        if (next.devices[target].legacy) throw Failure(C::cannotReplaceLegacy);
        // The iPad keeps the name it is known by here.
        newName = next.devices[target].name;
        // The target is itself a pending replacement, and asking to replace it counts as its
        // confirmation. If B was to replace A and C now replaces B, A is erased first and its
        // identifier goes into B's trail. The erasing can shift the records, so the position in
        // target must not be used afterwards.
        if (next.devices[target].replaces) {
            next.devices[target].confirmed = true;
            next.commitReplacement(target);
        }
        // An unfinished earlier attempt to replace the same record gives way to this one, while a
        // pending replacement of another record blocks it.
        std::erase_if(next.devices, [&](const auto& d) { return d.replaces == *replacing; });
        if (std::any_of(next.devices.begin(), next.devices.end(), [](const auto& d) { return d.replaces.has_value(); }))
            throw Failure(C::replacementPending);
        // A full list of 16 passes here, because the new record becomes the 17th that validate()
        // accepts while its target is present.
        if (next.devices.size() > maximumDevices) throw Failure(C::full);
    }

    const auto known = knownDeviceIDs(next.devices);
    Data bytes;
    std::string deviceID;
    for (int attempt = 1;; ++attempt) {
        bytes = draw(random, WirelessPairing::randomBytes);
        // One draw supplies both parts: the first 8 bytes become the identifier and the rest the
        // key. A clash therefore discards the key bytes as well, and the eighth clash in a row
        // throws.
        deviceID = hexIdentifier(std::span(bytes).first(8));
        if (deviceID != macID && !known.contains(deviceID)) break;
        if (attempt == identifierDraws) throw Failure(C::duplicateDeviceID);
    }
    Data key(bytes.begin() + 8, bytes.end());
    // A repeated key means the random source is broken; drawing again would hide that.
    if (keyInUse(next.devices, key)) throw Failure(C::duplicateKey);

    PairedDevice device{std::move(deviceID), std::move(key), std::move(*newName), newModel, now, std::nullopt,
                        false, false, replacing, std::nullopt};
    next.devices.push_back(device);
    *this = std::move(next);
    return device;
}

PairedDevice PairingRegistry::issueLegacy(Date now, const RandomSource& random) {
    if (!isValidDeviceID(macID)) throw Failure(C::invalidMacID);
    // Repeated calls return the existing record with its key unchanged, and draw nothing.
    for (const auto& d : devices)
        if (d.legacy) return d;
    if (devices.size() >= maximumDevices) throw Failure(C::full);
    Data key = draw(random, WirelessPairing::keyBytes);
    // Catches a record that is not legacy but already carries the macID, which the new record is
    // about to use.
    if (indexOf(macID)) throw Failure(C::duplicateDeviceID);
    if (keyInUse(devices, key)) throw Failure(C::duplicateKey);
    PairedDevice device{macID, std::move(key), std::string(issuedLegacyName), std::nullopt, now, std::nullopt,
                        true, true, std::nullopt, std::nullopt};
    devices.push_back(device);
    return device;
}

void PairingRegistry::confirm(std::string_view deviceID) {
    const auto i = existingIndexOf(deviceID);
    devices[i].confirmed = true;
    // Confirming is what completes a pending replacement. The target is erased here, so i may no
    // longer point at this record afterwards.
    commitReplacement(i);
}

void PairingRegistry::markSeen(std::string_view deviceID, Date now) {
    const auto i = existingIndexOf(deviceID);
    devices[i].lastSeenAt = now;
    devices[i].confirmed = true;
    commitReplacement(i);
}

void PairingRegistry::rename(std::string_view deviceID, std::string_view name) {
    const auto i = existingIndexOf(deviceID);
    auto normal = normalizedName(name);
    if (!normal) throw Failure(C::invalidName);
    devices[i].name = std::move(*normal);
}

void PairingRegistry::remove(std::string_view deviceID) {
    const auto i = existingIndexOf(deviceID);
    // Copied because the erase destroys the record, and the loop below still needs its identifier.
    const std::string removed = devices[i].deviceID;
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
    // A replacement whose target is gone becomes an ordinary record.
    for (auto& d : devices)
        if (d.replaces == removed) d.replaces.reset();
}

void PairingRegistry::commitReplacement(std::size_t index) {
    auto& record = devices[index];
    if (!record.replaces) return;
    const std::string old = std::move(*record.replaces);
    record.replaces.reset();
    std::vector<std::string> trail;
    // The new record takes over its target's trail and adds the target's own identifier at the
    // end. With a trail of A, B, C, D and a target E, the oldest is dropped and B, C, D, E remain.
    // If the target is gone, the trail holds its identifier alone.
    if (const auto target = indexOf(old); target && devices[*target].previousDeviceIDs)
        trail = *devices[*target].previousDeviceIDs;
    trail.push_back(old);
    if (trail.size() > maximumPreviousDeviceIDs)
        trail.erase(trail.begin(), trail.end() - static_cast<std::ptrdiff_t>(maximumPreviousDeviceIDs));
    // Has to come before the erasing below, which can move the records and leave this reference on
    // the wrong one.
    record.previousDeviceIDs = std::move(trail);
    // Never the record itself, even where a damaged file has it name its own identifier.
    for (std::size_t i = devices.size(); i-- > 0;)
        if (i != index && devices[i].deviceID == old) devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
}

// The shared pairing's id serves as macID and as the record's deviceID, which is what validate()
// demands of a legacy record.
PairingRegistry PairingRegistry::migrating(const WirelessPairing& legacy, Date now) {
    return PairingRegistry(legacy.id, {PairedDevice{legacy.id, legacy.key, std::string(migratedLegacyName), std::nullopt,
                                                    now, std::nullopt, true, true, std::nullopt, std::nullopt}});
}

}  // namespace zd::shared
