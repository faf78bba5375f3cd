#pragma once

// Places that are never taken back, shared among the addresses they are given to: each source
// address may hold `perSource` of them, all sources together `overall`. A newcomer finds a place
// or is refused. (Connections that have not shown a key yet are held by KeylessPlaces instead,
// which does take places back.)

#include <cstddef>
#include <string>
#include <unordered_map>

namespace zd::shared {

class PerSourceBound {
public:
    // Every such pool's default: a whole share for each of the iPads a registry can hold, each on
    // an address of its own.
    static std::size_t defaultOverall(std::size_t perSource);

    // Precondition: perSource > 0 and overall >= perSource.
    PerSourceBound(std::size_t perSource, std::size_t overall);

    bool hasRoomFor(const std::string& source) const;
    void add(const std::string& source);
    // Forgets one place of the source (none when it holds none).
    void remove(const std::string& source);

    std::size_t count(const std::string& source) const;
    std::size_t total() const { return total_; }
    std::size_t perSource() const { return perSource_; }
    std::size_t overall() const { return overall_; }

private:
    std::size_t perSource_;
    std::size_t overall_;
    std::unordered_map<std::string, std::size_t> holdings_;
    std::size_t total_ = 0;
};

}  // namespace zd::shared
