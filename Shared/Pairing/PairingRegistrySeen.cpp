/*
 * Keeps the last connection dates in one small file per service, apart from the registry. A write
 * checks its arguments, reads the service's file, puts in one date and publishes the whole map
 * again. Reading merges the files of all services and keeps the newest date of each identifier.
 * Writes throw when they fail, whereas the merged read skips what it cannot use and may come back
 * empty.
 */
#include <algorithm>

#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Shared/Pairing/PairingText.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"

namespace zd::shared {

namespace {

constexpr std::string_view seenPrefix = "seen-";
constexpr std::string_view seenSuffix = ".json";
const Date earliestSeenDate = Date::fromUnix(1577836800);  // 2020-01-01T00:00:00Z

std::string seenFileName(std::string_view service) {
    return std::string(seenPrefix) + std::string(service) + std::string(seenSuffix);
}

}  // namespace

bool PairingRegistryStore::isValidService(std::string_view service) {
    return !service.empty() && service.size() <= 16 &&
           std::all_of(service.begin(), service.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A date may lie up to 86400 seconds, one day, ahead of now, so a small step back of the clock
// does not discard fresh entries.
bool PairingRegistryStore::isValidSeenDate(Date date, Date now) {
    return earliestSeenDate <= date && date <= now.adding(86400);
}

PairingRegistryStore::Seen PairingRegistryStore::decodeSeen(std::string_view bytes, Date now) {
    Seen all;
    try {
        all = json::decodeText<Seen>(bytes);
    } catch (const DecodeError&) {
        throw Failure::fileUntrusted(FileProblem::malformed);
    }
    // Counted before the filter below, so an overfull file is refused as a whole even if the
    // filter would have brought it under the limit. A single bad entry, by contrast, is just
    // dropped.
    if (all.size() > maximumSeenEntries) throw Failure::fileUntrusted(FileProblem::tooManyEntries);
    std::erase_if(all, [&](const auto& entry) {
        return !isPairingIdentifier(entry.first) || !isValidSeenDate(entry.second, now);
    });
    return all;
}

std::string PairingRegistryStore::encodeSeen(const Seen& seen) { return json::dumpCompact(json::encode(seen)); }

PairingRegistryStore::Seen PairingRegistryStore::readSeen(const files::Directory& dir, std::string_view name,
                                                          Date now) const {
    const auto bytes = readRegularFile(dir, name, seenByteLimit);
    // A service that has not written yet has no file, which counts as an empty map.
    if (!bytes) return {};
    return decodeSeen(*bytes, now);
}

void PairingRegistryStore::writeSeen(std::string_view service, std::string_view deviceID, Date at) const {
    if (!isValidService(service)) throw Failure(Failure::Case::invalidService);
    if (!PairingRegistry::isValidDeviceID(deviceID)) throw Failure(Failure::Case::invalidDeviceID);
    // One reading of the clock serves both the check of the new date and the filtering of the
    // stored ones.
    const Date now = currentTime();
    if (!isValidSeenDate(at, now)) throw Failure(Failure::Case::invalidSeenDate);

    const auto dir = openDirectory();
    const std::string name = seenFileName(service);
    Seen seen;
    try {
        seen = readSeen(dir, name, now);
    } catch (const Error&) {
        // A damaged or untrusted file never blocks a write: it is replaced.
    }
    seen[std::string(deviceID)] = at;
    // Adding to a full map pushes out the oldest date. If the new date is itself the oldest, it is
    // the one that goes.
    while (seen.size() > maximumSeenEntries) {
        seen.erase(std::min_element(seen.begin(), seen.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    atomicWrite(encodeSeen(seen), dir, name, nullptr, nullptr);
}

PairingRegistryStore::Seen PairingRegistryStore::readAllSeen(const std::optional<PairingRegistry>& validFor,
                                                             Date now) const {
    if (validFor) {
        try {
            validFor->validate();
        } catch (const PairingRegistry::Failure&) {
            return {};
        }
    }
    std::optional<files::Directory> dir;
    std::vector<std::string> names;
    try {
        dir.emplace(openDirectory());
        names = directoryEntryNames(*dir);
    } catch (const std::exception&) {
        // Including a failing callback: the readers never fail.
        return {};
    }
    Seen merged;
    for (const auto& name : names) {
        const std::string_view n(name);
        // The size test keeps the subtraction below from going under zero. In "seen-abc.json" the
        // service is "abc", while "seen-.json" leaves an empty one, which isValidService refuses.
        if (!n.starts_with(seenPrefix) || !n.ends_with(seenSuffix) || n.size() < seenPrefix.size() + seenSuffix.size())
            continue;
        if (!isValidService(n.substr(seenPrefix.size(), n.size() - seenPrefix.size() - seenSuffix.size()))) continue;
        Seen one;
        try {
            one = readSeen(*dir, name, now);
        } catch (const Error&) {
            continue;
        }
        for (const auto& [id, date] : one) {
            // emplace leaves an existing entry alone, so the date already there is compared with
            // the new one and the later of the two stays.
            auto [it, inserted] = merged.emplace(id, date);
            if (!inserted && it->second < date) it->second = date;
        }
    }
    // Only current identifiers are kept: a date stored under a record's previous identifier is
    // dropped.
    if (validFor) {
        std::erase_if(merged, [&](const auto& entry) {
            return std::none_of(validFor->devices.begin(), validFor->devices.end(),
                                [&](const PairedDevice& d) { return d.deviceID == entry.first; });
        });
    }
    return merged;
}

PairingRegistryStore::Seen PairingRegistryStore::readAllSeen() const { return readAllSeen(std::nullopt, currentTime()); }

}  // namespace zd::shared
