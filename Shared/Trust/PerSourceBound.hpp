#pragma once

// How a pool of connections that have not shown a key yet shares its places among the addresses
// they come from: each source address may hold `perSource` of them, all sources together
// `overall`. A newcomer is paid for by its own source when that source already holds its share,
// or when the pool is full and no other source holds more than it does; when the pool is full
// and some source holds more, the source holding the most pays (of several, the one that added
// last). So a source never loses a place because of another that holds no more than it, and one
// address cannot take the places of the others, however fast it connects. How a source pays is
// its pool's own rule: the handshake admission lets that source's oldest go, the proof gate
// refuses that source's newest.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "Shared/Net/Connection.hpp"

namespace zd::shared {

class PerSourceBound {
public:
    // Every pool's default: a whole share for each of the iPads a registry can hold, each on an
    // address of its own.
    static std::size_t defaultOverall(std::size_t perSource);

    // Precondition: perSource > 0 and overall >= perSource.
    PerSourceBound(std::size_t perSource, std::size_t overall);

    // The source that pays for a newcomer from `source`; none when there is room for it.
    std::optional<std::string> payer(const std::string& source) const;
    void add(const std::string& source);
    // Forgets one connection of the source (none when it holds none).
    void remove(const std::string& source);

    std::size_t count(const std::string& source) const;
    std::size_t total() const { return total_; }
    std::size_t perSource() const { return perSource_; }
    std::size_t overall() const { return overall_; }

    // The address a connection comes from: its peer's address, without the port; empty when the
    // peer is not known, which then counts as one source of its own.
    static std::string sourceOf(const net::Connection& connection);

private:
    struct Holding {
        std::size_t count = 0;
        std::uint64_t lastAdded = 0;
    };

    std::size_t perSource_;
    std::size_t overall_;
    std::unordered_map<std::string, Holding> holdings_;
    std::size_t total_ = 0;
    std::uint64_t added_ = 0;
};

}  // namespace zd::shared
