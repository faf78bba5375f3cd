#pragma once

// The places of a pool of connections that have shown no key yet (a handshake admission, a
// device-proof gate), and whom the pool lets go when they run out.
//
// A listener on an open network cannot tell a paired iPad from a peer without a key until the
// iPad's handshake is over, and such a peer may come from as many addresses as it likes (any host
// takes as many IPv6 addresses of its /64 as it wants). So no rule that weighs only addresses
// can keep the iPad's place; what a peer without a key cannot fake cheaply is time spent in the
// handshake. The pool therefore keeps its places by how far each connection has come:
//
//   connected  accepted, its peer's hello not read yet;
//   greeted    its peer's whole hello read and answered: it owes its key exchange;
//   secured    its handshake done, which only a peer holding a key gets to (the gate's proof
//              phase).
//
// Each stage has places of its own, and a connection only ever competes with the others of its
// stage: a newcomer takes a connected place, a connection that moves on takes a place of its
// next stage. So silent connections, however many, never cost a greeted or secured one anything,
// and greeted ones never cost a secured one. Within a stage that is full, the connection that
// pays for the one coming in is the oldest of the source that holds the most places of that stage
// (of several such sources, the one whose connection came into the stage first): a peer that
// holds places from one address pays before one address' single connection does, and among
// single connections the one that has waited longest goes. The connection coming in never pays
// for itself. A genuine iPad answers within one round trip, so it keeps its place while fewer
// than its stage's places come in after it: the connected stage lasts as long as it takes to
// read a hello that came with the connect, and the greeted stage one round trip; with 256
// greeted places a round trip of a quarter of a second survives a thousand stalled hellos a
// second.
//
// Within one source the pool's own rule holds first: a source may hold `perSource` places in all
// stages together; its next newcomer makes that source's oldest go (a handshake admission) or is
// refused (a device-proof gate).
//
// What a pool holds at most is the sum of its stages' places: 128 connected, 256 greeted and,
// for a gate, 16 × `perSource` secured; each for at most the pool's time-out. A connection held
// here costs its descriptor and some 30 KB of handshake state (until its handshake is done its
// TLS session reads into a small buffer and lets its record buffers go while idle), so the pool
// of a video or bridge listener holds at most 512 descriptors and some 15 MB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Shared/Net/Connection.hpp"

namespace zd::shared {

class KeylessPlaces {
public:
    enum class Stage { connected, greeted, secured };
    static constexpr std::size_t stageCount = 3;

    // What a source's newcomer costs once the source holds all its places.
    enum class WhenSourceFull {
        oldestGoes,
        newcomerRefused,
    };

    struct Limits {
        std::size_t perSource = 1;
        // Places of each stage, in the order of Stage.
        std::array<std::size_t, stageCount> places{};
    };
    // The places every pool has; `perSource` is its own.
    static Limits defaults(std::size_t perSource);

    using Id = std::uint64_t;

    struct Placement {
        // The newcomer's id, when it is let in.
        std::optional<Id> admitted;
        // Those let go to make room, already forgotten here; the pool closes them.
        std::vector<Id> evicted;
    };

    // Precondition: perSource > 0 and every stage with at least one place.
    KeylessPlaces(Limits limits, WhenSourceFull whenSourceFull);

    // A newcomer from `source`, in the connected stage.
    Placement place(const std::string& source);
    // The connection has come as far as `stage`; nothing when it is already there or further, or
    // not held. Gives those let go for it.
    std::vector<Id> advance(Id id, Stage stage);
    // Forgets a connection; nothing when it is not held.
    void remove(Id id);

    bool holds(Id id) const { return entries_.count(id) != 0; }
    std::size_t count(const std::string& source) const;
    std::size_t size() const { return entries_.size(); }
    std::size_t size(Stage stage) const { return stages_[index(stage)].order.size(); }
    const Limits& limits() const { return limits_; }

    // The address a connection comes from: its peer's address, without the port; empty when the
    // peer is not known, which then counts as one source of its own.
    static std::string sourceOf(const net::Connection& connection);

private:
    struct Entry {
        std::string source;
        Stage stage = Stage::connected;
        // When it came into the pool and into its stage, in the pool's own sequence.
        std::uint64_t arrived = 0;
        std::uint64_t since = 0;
    };
    struct StageBook {
        // Its connections, by when they came into it.
        std::map<std::uint64_t, Id> order;
        // Each source's connections in it, by when they came into it.
        std::unordered_map<std::string, std::map<std::uint64_t, Id>> bySource;
        // How many sources hold more than one place of it.
        std::size_t sharedSources = 0;
    };

    static std::size_t index(Stage stage) { return static_cast<std::size_t>(stage); }
    void enter(Id id, Entry& entry, Stage stage);
    void leave(const Entry& entry);
    // Who pays for a connection coming into a full stage; never `coming`.
    std::optional<Id> payer(Stage stage, std::optional<Id> coming) const;
    // Forgets it and adds it to `evicted`.
    void evict(Id id, std::vector<Id>& evicted);

    Limits limits_;
    WhenSourceFull whenSourceFull_;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, std::vector<Id>> ofSource_;
    std::array<StageBook, stageCount> stages_;
    std::uint64_t sequence_ = 0;
    Id nextId_ = 0;
};

}  // namespace zd::shared
