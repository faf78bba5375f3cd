#include "Shared/Trust/PerSourceBound.hpp"

#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Error.hpp"

namespace zd::shared {

std::size_t PerSourceBound::defaultOverall(std::size_t perSource) { return perSource * PairingRegistry::maximumDevices; }

PerSourceBound::PerSourceBound(std::size_t perSource, std::size_t overall) : perSource_(perSource), overall_(overall) {
    ZD_PRECONDITION(perSource > 0, "a pool needs room for at least one connection of a source");
    ZD_PRECONDITION(overall >= perSource, "a pool holds at least one source's share");
}

std::optional<std::string> PerSourceBound::payer(const std::string& source) const {
    const std::size_t own = count(source);
    if (own >= perSource_) return source;
    if (total_ < overall_) return std::nullopt;
    const std::string* most = nullptr;
    const Holding* mostHolding = nullptr;
    for (const auto& [other, holding] : holdings_) {
        if (holding.count <= own) continue;
        if (!mostHolding || holding.count > mostHolding->count ||
            (holding.count == mostHolding->count && holding.lastAdded > mostHolding->lastAdded)) {
            most = &other;
            mostHolding = &holding;
        }
    }
    return most ? *most : source;
}

void PerSourceBound::add(const std::string& source) {
    auto& holding = holdings_[source];
    ++holding.count;
    holding.lastAdded = ++added_;
    ++total_;
}

void PerSourceBound::remove(const std::string& source) {
    const auto it = holdings_.find(source);
    if (it == holdings_.end()) return;
    --total_;
    if (--it->second.count == 0) holdings_.erase(it);
}

std::size_t PerSourceBound::count(const std::string& source) const {
    const auto it = holdings_.find(source);
    return it == holdings_.end() ? 0 : it->second.count;
}

std::string PerSourceBound::sourceOf(const net::Connection& connection) {
    const auto remote = connection.remoteEndpoint();
    return remote ? remote->host : std::string();
}

}  // namespace zd::shared
