/*
 * Turns the wizard's draft into JSON and back, holds it to one version and keeps it in a single
 * file. One field list drives both reading and writing, so the two directions cannot drift apart.
 * Saving first decodes whatever is already on disk, so a file that loading would refuse stops the
 * save before anything is written.
 */
#include "ControllerCore/Storage/SetupDraft.hpp"

#include <utility>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

// The numbers are matched rather than cast, so a stored 3 or -1 gives nothing instead of an enum
// value without a name.
std::optional<SetupStage> setupStageFromRaw(std::int64_t raw) {
    switch (raw) {
        case 0: return SetupStage::chooseDevice;
        case 1: return SetupStage::prepareConnection;
        case 2: return SetupStage::startUsing;
        default: return std::nullopt;
    }
}

SetupDraftError::SetupDraftError(std::int64_t version)
    : Error("Unsupported setup draft version: " + std::to_string(version)), version_(version) {}

SetupDraftError SetupDraftError::unsupportedVersion(std::int64_t version) {
    return SetupDraftError(version);
}

// Members are initialised in declaration order: configuration copies the parameter before baseline
// moves from it. Declaring baseline first would leave configuration a moved-from value.
SetupDraft::SetupDraft(Configuration configuration, SetupStage stage, std::set<std::string> readHints)
    : stage(stage), configuration(configuration), baseline(std::move(configuration)), readHints(std::move(readHints)) {}

// The comparison is with the baseline, not the edited configuration, so the user's own edits never
// reset the draft. Once the saved configuration has changed, edits and stage go: a draft at
// startUsing comes back at chooseDevice.
SetupDraft SetupDraft::restored(const Configuration& current) const {
    if (baseline == current) return *this;
    return SetupDraft(current, SetupStage::chooseDevice, readHints);
}

// Duplicates are not merged: the same iPad listed twice gives no candidate, just as two different
// ones do.
std::optional<Device> SetupDraft::uniqueCandidate(const std::vector<Device>& devices, std::string_view selectedID) {
    if (!selectedID.empty() || devices.empty()) return std::nullopt;
    std::set<Uuid> ids;
    std::set<std::string> names;
    for (const auto& device : devices) {
        const auto id = Uuid::parse(device.id);
        const std::string name = text::trimWhiteSpace(device.name);
        if (!id || name.empty()) return std::nullopt;
        // Identifiers that differ only in letter case are the same iPad.
        if (!ids.insert(*id).second || !names.insert(name).second) return std::nullopt;
    }
    if (devices.size() != 1) return std::nullopt;
    return devices.front();
}

}  // namespace zd::core

zd::core::SetupStage zd::json::Codec<zd::core::SetupStage>::decode(const Json& j) {
    // Decoded as 64 bits and then matched, so a huge number is refused rather than narrowed into a
    // valid stage.
    const auto raw = Codec<std::int64_t>::decode(j);
    const auto stage = core::setupStageFromRaw(raw);
    if (!stage) fail("未知的设置步骤 " + std::to_string(raw));
    return *stage;
}

namespace zd::core {

namespace {
void requireSetupDraftVersion(std::int64_t version) {
    if (version != SetupDraft::currentVersion) throw SetupDraftError::unsupportedVersion(version);
}
}  // namespace

template <class Self, class Field>
void SetupDraft::fields(Self& self, Field&& field) {
    // Must stay first: its check stops a draft of another version before fields that may have a
    // different shape are read.
    field("version", self.version, requireSetupDraftVersion);
    field("stage", self.stage);
    field("configuration", self.configuration);
    field("baseline", self.baseline);
    field("readHints", self.readHints);
}

SetupDraft SetupDraft::fromJson(const Json& j) {
    SetupDraft draft(Configuration(), SetupStage::chooseDevice, {});
    json::readFields(j, draft);
    return draft;
}

Json SetupDraft::toJson() const {
    return json::writeFields(*this);
}

std::optional<SetupDraft> SetupDraftStore::load() const {
    const auto bytes = ControllerStorage::readBytesIfExists(url);
    if (!bytes) return std::nullopt;
    return json::decodeText<SetupDraft>(*bytes);
}

void SetupDraftStore::save(const SetupDraft& draft) const {
    // The version is a public field, so it may have been changed since construction; written out,
    // such a draft could not be loaded again.
    if (draft.version != SetupDraft::currentVersion) throw SetupDraftError::unsupportedVersion(draft.version);
    // Only a readable draft of this version may be replaced.
    if (const auto bytes = ControllerStorage::readBytesIfExists(url)) (void)json::decodeText<SetupDraft>(*bytes);
    ControllerStorage::write(draft, url);
}

void SetupDraftStore::discard() const {
    ControllerStorage::removeFile(url);
}

}  // namespace zd::core
