/*
 * Keeps one count per source and their sum in total_, so both limits are checked without walking
 * the map. add checks no limit itself, so hasRoomFor has to be asked first.
 */
#include "Shared/Trust/PerSourceBound.hpp"

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

std::size_t PerSourceBound::defaultOverall(std::size_t perSource) { return perSource * PairingRegistry::maximumDevices; }

PerSourceBound::PerSourceBound(std::size_t perSource, std::size_t overall) : perSource_(perSource), overall_(overall) {
    ZD_PRECONDITION(perSource > 0, "a pool needs room for at least one connection of a source");
    ZD_PRECONDITION(overall >= perSource, "a pool holds at least one source's share");
}

bool PerSourceBound::hasRoomFor(const std::string& source) const {
    return count(source) < perSource_ && total_ < overall_;
}

void PerSourceBound::add(const std::string& source) {
    ++holdings_[source];
    ++total_;
}

// A source that holds nothing must leave total_ alone, or it would drift from the sum of the
// counts. Erasing at zero keeps the map to the sources that hold a place.
void PerSourceBound::remove(const std::string& source) {
    const auto it = holdings_.find(source);
    if (it == holdings_.end()) return;
    --total_;
    if (--it->second == 0) holdings_.erase(it);
}

std::size_t PerSourceBound::count(const std::string& source) const {
    const auto it = holdings_.find(source);
    return it == holdings_.end() ? 0 : it->second;
}

}  // namespace zd::shared
