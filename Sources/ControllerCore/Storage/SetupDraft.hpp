#pragma once

// The setup wizard's unfinished work ("setup-draft.json"), and the iPad it may preselect.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// The wizard's steps, in order; the raw value is the stored number.
enum class SetupStage : int { chooseDevice = 0, prepareConnection = 1, startUsing = 2 };

std::optional<SetupStage> setupStageFromRaw(std::int64_t raw);
inline int rawValue(SetupStage s) {
    return static_cast<int>(s);
}

}  // namespace zd::core

// The stored number; any other number is refused.
template <>
struct zd::json::Codec<zd::core::SetupStage> {
    static zd::core::SetupStage decode(const Json& j);
    static Json encode(zd::core::SetupStage s) { return zd::core::rawValue(s); }
};

namespace zd::core {

class SetupDraftError : public Error {
public:
    static SetupDraftError unsupportedVersion(std::int64_t version);
    std::int64_t version() const { return version_; }

private:
    explicit SetupDraftError(std::int64_t version);
    std::int64_t version_;
};

struct SetupDraft {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    SetupStage stage = SetupStage::chooseDevice;
    // What the user is editing, and the saved configuration it was started from.
    Configuration configuration;
    Configuration baseline;
    // Wizard hints marked read ("connection-help").
    std::set<std::string> readHints;

    SetupDraft(Configuration configuration, SetupStage stage, std::set<std::string> readHints);

    // The draft to show over the configuration saved now: this one while its baseline still is the
    // saved configuration, else a fresh start from it that keeps the hints already read.
    SetupDraft restored(const Configuration& current) const;

    // The iPad to preselect: only when nothing is chosen yet and exactly one well-formed iPad (a UUID
    // and a non-blank name) was discovered.
    static std::optional<Device> uniqueCandidate(const std::vector<Device>& devices, std::string_view selectedID);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    // A version other than 1 is SetupDraftError, before anything else is read.
    static SetupDraft fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SetupDraft&, const SetupDraft&) = default;
};

// A missing draft is the normal state; a draft that cannot be read or decoded is never replaced,
// only discard removes it.
struct SetupDraftStore {
    std::filesystem::path url;

    // Absent when there is no draft; FileError, DecodeError or SetupDraftError otherwise.
    std::optional<SetupDraft> load() const;
    // Refuses (SetupDraftError) a draft of another version, and anything load would refuse of the
    // file that is there, without writing.
    void save(const SetupDraft& draft) const;
    // A missing draft counts as discarded.
    void discard() const;
};

}  // namespace zd::core
