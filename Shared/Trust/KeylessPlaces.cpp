/*
 * Keeps the books for a bounded pool of connections that move through stages, and picks who leaves
 * when a stage is full. It deals in IDs: placing and advancing return the IDs they removed, and
 * the caller has to close those connections. An entry is listed by ID, by source and in the book
 * of its current stage, and these lists must change together. There is no lock, so calls must not
 * overlap.
 */
#include "Shared/Trust/KeylessPlaces.hpp"

#include <algorithm>

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

KeylessPlaces::Limits KeylessPlaces::defaults(std::size_t perSource) {
    // The last stage has room for maximumDevices sources that each use their full share.
    return Limits{perSource, {128, 256, perSource * PairingRegistry::maximumDevices}};
}

KeylessPlaces::KeylessPlaces(Limits limits, WhenSourceFull whenSourceFull)
    : limits_(limits), whenSourceFull_(whenSourceFull) {
    ZD_PRECONDITION(limits.perSource > 0, "a pool needs room for at least one connection of a source");
    for (const auto places : limits.places) ZD_PRECONDITION(places > 0, "every stage of a pool needs a place");
}

KeylessPlaces::Placement KeylessPlaces::place(const std::string& source) {
    Placement placement;
    const auto own = ofSource_.find(source);
    if (own != ofSource_.end() && own->second.size() >= limits_.perSource) {
        if (whenSourceFull_ == WhenSourceFull::newcomerRefused) return placement;
        const auto oldest = std::min_element(own->second.begin(), own->second.end(), [&](Id a, Id b) {
            return entries_.at(a).arrived < entries_.at(b).arrived;
        });
        evict(*oldest, placement.evicted);
    }
    // Checked after the source's own eviction, which may already have freed a place in this stage.
    if (size(Stage::connected) >= limits_.places[index(Stage::connected)])
        if (const auto pays = payer(Stage::connected, std::nullopt)) evict(*pays, placement.evicted);

    const Id id = ++nextId_;
    auto& entry = entries_[id];
    entry.source = source;
    // Arrival stays fixed for the entry's life, while since is renewed at each stage.
    entry.arrived = ++sequence_;
    enter(id, entry, Stage::connected);
    ofSource_[source].push_back(id);
    placement.admitted = id;
    return placement;
}

std::vector<KeylessPlaces::Id> KeylessPlaces::advance(Id id, Stage stage) {
    std::vector<Id> evicted;
    const auto it = entries_.find(id);
    // Entries only move forward; an unknown ID or a repeated stage changes nothing.
    if (it == entries_.end() || it->second.stage >= stage) return evicted;
    leave(it->second);
    if (size(stage) >= limits_.places[index(stage)])
        if (const auto pays = payer(stage, id)) evict(*pays, evicted);
    enter(id, it->second, stage);
    return evicted;
}

void KeylessPlaces::remove(Id id) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    leave(it->second);
    auto& own = ofSource_[it->second.source];
    std::erase(own, id);
    if (own.empty()) ofSource_.erase(it->second.source);
    // Erased last, because the lines above still read its source.
    entries_.erase(it);
}

std::size_t KeylessPlaces::count(const std::string& source) const {
    const auto it = ofSource_.find(source);
    return it == ofSource_.end() ? 0 : it->second.size();
}

void KeylessPlaces::enter(Id id, Entry& entry, Stage stage) {
    entry.stage = stage;
    // One counter serves arrivals and stage entries, so no two keys in a book collide.
    entry.since = ++sequence_;
    auto& book = stages_[index(stage)];
    book.order.emplace(entry.since, id);
    auto& held = book.bySource[entry.source];
    held.emplace(entry.since, id);
    // sharedSources counts sources with two or more places here: it rises on going from 1 to 2 and
    // falls in leave on going from 2 to 1.
    if (held.size() == 2) ++book.sharedSources;
}

void KeylessPlaces::leave(const Entry& entry) {
    auto& book = stages_[index(entry.stage)];
    book.order.erase(entry.since);
    const auto held = book.bySource.find(entry.source);
    if (held == book.bySource.end()) return;
    held->second.erase(entry.since);
    if (held->second.size() == 1) --book.sharedSources;
    if (held->second.empty()) book.bySource.erase(held);
}

std::optional<KeylessPlaces::Id> KeylessPlaces::payer(Stage stage, std::optional<Id> coming) const {
    const auto& book = stages_[index(stage)];
    // Every source holding one place of the stage: the one that came into it first pays.
    if (book.sharedSources == 0) {
        for (const auto& [since, id] : book.order)
            if (id != coming) return id;
        return std::nullopt;
    }
    const std::map<std::uint64_t, Id>* most = nullptr;
    for (const auto& [source, held] : book.bySource) {
        // The source with most places pays; with 3 against 2 it is the one with 3. At 2 each, with
        // earliest entries 5 and 9, the source with 5 pays.
        if (!most || held.size() > most->size() ||
            (held.size() == most->size() && held.begin()->first < most->begin()->first))
            most = &held;
    }
    for (const auto& [since, id] : *most)
        if (id != coming) return id;
    return std::nullopt;
}

void KeylessPlaces::evict(Id id, std::vector<Id>& evicted) {
    remove(id);
    evicted.push_back(id);
}

std::string KeylessPlaces::sourceOf(const net::Connection& connection) {
    // Only the host counts, not the port, so connections from one address share a limit.
    const auto remote = connection.remoteEndpoint();
    return remote ? remote->host : std::string();
}

}  // namespace zd::shared
