#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::shared {

// One iPad the Mac can reach through Sidecar, as the Mac reports it. Any texts may be held;
// whether they are acceptable is asked of valid().
struct SidecarTarget {
    std::string id;
    std::string name;

    static constexpr std::size_t maximumNameBytes = 200;
    static constexpr std::size_t maximumListCount = 12;

    bool valid() const;
    // At most 12 valid targets whose identifiers are distinct as UUID values.
    static bool validList(const std::vector<SidecarTarget>& targets);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SidecarTarget fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SidecarTarget&, const SidecarTarget&) = default;
};

// The iPad side's reading of the Mac's answer to a target-list request.
class SidecarTargetLookup {
public:
    enum class Kind { available, accountMismatch, unavailable, invalid };

    // reason is empty when the Mac reported no failure.
    SidecarTargetLookup(const std::optional<std::vector<SidecarTarget>>& targets, const std::string& reason);
    static SidecarTargetLookup available(std::vector<SidecarTarget> targets);
    static SidecarTargetLookup of(Kind kind);

    Kind kind() const { return kind_; }
    // The list of available; empty for the other cases.
    const std::vector<SidecarTarget>& targets() const { return targets_; }
    std::optional<std::string> failureNotice() const;

    friend bool operator==(const SidecarTargetLookup&, const SidecarTargetLookup&) = default;

private:
    SidecarTargetLookup(Kind k, std::vector<SidecarTarget> t) : kind_(k), targets_(std::move(t)) {}
    Kind kind_;
    std::vector<SidecarTarget> targets_;
};

}  // namespace zd::shared
