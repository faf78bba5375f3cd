/*
 * Maps the two handoff records to and from JSON and holds the timing rules for rewriting and
 * believing them. File access goes through the shared state file functions, where a failed read
 * becomes an empty result while a failed write reaches the caller.
 */
#include "Shared/Handoff/HandoffRecords.hpp"

#include "Shared/Handoff/SharedStateFile.hpp"
#include "Support/JsonFields.hpp"

namespace zd::shared {

// One list serves reading and writing; its strings are the keys both programs must agree on.
template <class Self, class Field>
void HandoffLease::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("updatedAt", self.updatedAt);
    field("startupGeneration", self.startupGeneration);
    field("retaining", self.retaining);
    field("eligible", self.eligible);
    field("paused", self.paused);
    field("dataActive", self.dataActive);
    field("quietSeconds", self.quietSeconds);
    field("bytesToIPad", self.bytesToIPad);
    field("phase", self.phase);
}

HandoffLease HandoffLease::fromJson(const Json& j) {
    return json::readRecord<HandoffLease>(j);
}
Json HandoffLease::toJson() const {
    return json::writeFields(*this);
}

bool HandoffControllerStatus::sameContent(const HandoffControllerStatus& other) const {
    // Aligning the dates on a copy lets the defaulted comparison do the rest, so a newly added
    // member is compared without changes here.
    HandoffControllerStatus a = *this;
    a.updatedAt = other.updatedAt;
    return a == other;
}

bool HandoffControllerStatus::needsWriting(const std::optional<HandoffControllerStatus>& lastWritten) const {
    if (!lastWritten || !sameContent(*lastWritten)) return true;
    // With the last write at 10.0, unchanged content is skipped at 11.9 and written at 12.0.
    const double age = updatedAt.since(lastWritten->updatedAt);
    return !(age >= 0 && age < rewriteInterval);  // also a clock that went back, or NaN
}

template <class Self, class Field>
void HandoffControllerStatus::fields(Self& self, Field&& field) {
    field("instance", self.instance);
    field("id", self.id);
    field("updatedAt", self.updatedAt);
    field("phase", self.phase);
    field("sessionReady", self.sessionReady);
    field("displayReady", self.displayReady);
    field("launcher", self.launcher);
    field("offlineSwitchVersion", self.offlineSwitchVersion);
}

HandoffControllerStatus HandoffControllerStatus::fromJson(const Json& j) {
    return json::readRecord<HandoffControllerStatus>(j);
}
Json HandoffControllerStatus::toJson() const {
    return json::writeFields(*this);
}

std::filesystem::path HandoffStore::rootIn(const std::filesystem::path& applicationSupport) {
    return stateFile::storageRoot(applicationSupport);
}

std::optional<std::string> HandoffStore::readBytes(std::string_view name) const {
    try {
        return stateFile::read(root_, name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void HandoffStore::writeRecord(const Json& record, std::string_view name) const {
    stateFile::write(root_, name, record);
}

bool HandoffStore::fresh(Date date, Date now) {
    const double age = now.since(date);
    // A record dated 100 is believed from 99 to 105 on the reader's clock. The lower bound allows
    // slight clock differences but stops a date far ahead from staying fresh until the clock
    // catches up.
    return age >= -1 && age <= 5;  // false for NaN
}

}  // namespace zd::shared
