/*
 * Keeps the record of whether this Mac holds the iPad, and turns it into its next state on release
 * or claim. The two transitions return a new record and leave the old one alone, so a caller
 * loads, derives and then saves. Generations tie the steps together: a caller that passes the
 * generation it knows is refused as stale once another release has moved on. The store validates
 * on both reading and writing.
 */
#include "Shared/Handoff/MacControlOwnership.hpp"

#include "Shared/Handoff/SharedStateFile.hpp"
#include "Support/JsonFields.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

namespace {
using Failure = MacControlOwnership::Failure;
using OwnershipCase = MacControlOwnershipFailureCase;
}  // namespace

std::string_view description(MacControlOwnershipFailureCase c) {
    switch (c) {
        case OwnershipCase::invalid:
            return "Mac 的设备控制记录无法读取，自动连接已暂停。请在 Mac 中修复控制记录。";
        case OwnershipCase::stale:
            return "这次连接早于最近一次设备切换，请重新连接后再操作。";
    }
    return {};
}

MacControlOwnership MacControlOwnership::initial(Date now) {
    MacControlOwnership record;
    record.updatedAt = now;
    return record;
}

bool MacControlOwnership::validGeneration(std::string_view text) {
    return text == initialGeneration || Uuid::isValid(text);
}

void MacControlOwnership::validate() const {
    const bool valid = version == currentVersion && validGeneration(generation) &&
                       (!releasedFromGeneration || validGeneration(*releasedFromGeneration));
    if (!valid) throw Failure(OwnershipCase::invalid);
}

MacControlOwnership MacControlOwnership::releasing(const std::optional<std::string>& expected, Date now) const {
    // No expected generation means releasing whatever is current. With generation A, a release
    // expecting A yields a new generation B, released from A; a repeat expecting A fails this
    // test, matches the one below and returns the same record, so a retry creates no further
    // generation. A release expecting some other C throws.
    if (!expected || *expected == generation) {
        MacControlOwnership next = *this;
        next.released = true;
        next.releasedFromGeneration = generation;
        next.generation = Uuid::random().string();
        next.updatedAt = now;
        return next;
    }
    // A repeated release with the generation it was first given.
    if (released && releasedFromGeneration == expected) return *this;
    throw Failure(OwnershipCase::stale);
}

MacControlOwnership MacControlOwnership::claiming(const std::optional<std::string>& expected, Date now) const {
    if (expected && *expected != generation) throw Failure(OwnershipCase::stale);
    MacControlOwnership next = *this;
    next.released = false;
    // With the release undone, a late repeat of it no longer counts as a repeat: after A was
    // released to B and B claimed, a release expecting A throws stale instead of releasing the Mac
    // again.
    next.releasedFromGeneration.reset();
    next.updatedAt = now;
    return next;
}

template <class Self, class Field>
void MacControlOwnership::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("generation", self.generation);
    field("released", self.released);
    field("releasedFromGeneration", self.releasedFromGeneration);
    field("updatedAt", self.updatedAt);
}

MacControlOwnership MacControlOwnership::fromJson(const Json& j) {
    return json::readRecord<MacControlOwnership>(j);
}
Json MacControlOwnership::toJson() const {
    return json::writeFields(*this);
}

namespace {
std::filesystem::path folderOf(const std::filesystem::path& file) {
    // A bare file name has an empty parent, which stands for the current folder.
    const auto parent = file.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}
}  // namespace

std::filesystem::path MacControlOwnershipStore::defaultURL(const std::filesystem::path& applicationSupport) {
    return stateFile::storageRoot(applicationSupport) / std::string(fileName);
}

MacControlOwnership MacControlOwnershipStore::decode(std::string_view bytes) {
    // An empty file has no size to speak of: it is a broken record, not a missing one.
    if (bytes.empty() || bytes.size() > stateFile::maximumBytes) throw Failure(OwnershipCase::invalid);
    auto record = json::decodeText<MacControlOwnership>(bytes);
    record.validate();
    return record;
}

MacControlOwnership MacControlOwnershipStore::load(Date now) const {
    std::optional<std::string> bytes;
    try {
        bytes = stateFile::read(folderOf(url_), url_.filename().string());
    } catch (const FileError& e) {
        using K = FileError::Kind;
        // These kinds say that the thing at the path cannot be a proper record, so they join the
        // invalid failure. Other file errors pass through unchanged, so the caller can tell a
        // failed read from a broken record.
        if (e.kind() == K::symbolicLink || e.kind() == K::notRegularFile || e.kind() == K::tooLarge)
            throw Failure(OwnershipCase::invalid);
        throw;
    }
    if (!bytes) return MacControlOwnership::initial(now);
    return decode(*bytes);
}

void MacControlOwnershipStore::save(const MacControlOwnership& record) const {
    // load applies the same check, so a bad record written here would make later loads fail.
    record.validate();
    stateFile::write(folderOf(url_), url_.filename().string(), record.toJson());
}

}  // namespace zd::shared
