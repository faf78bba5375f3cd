/*
 * Holds a password back from storage until the login outcome is known, and encodes the identity it
 * is filed under. An attempt runs from begin to loginSucceeded, loginRefused or abandon, each of
 * which empties pending_, so a second outcome finds nothing to settle. Refused accounts are kept
 * in memory under their accountKey. Nothing here locks, so calls on one memory must not overlap.
 */
#include "Shared/Companion/MacCredentials.hpp"

#include "Support/Error.hpp"
#include "Support/JsonFields.hpp"

namespace zd::shared {

std::optional<MacCredentialScope::Kind> MacCredentialScope::kindFromRaw(std::string_view raw) {
    return json::fromRaw<Kind>(raw);
}

std::string_view MacCredentialScope::rawValue(Kind kind) {
    return json::rawValue(kind);
}

// Reading and writing share this list. Renaming a field changes both the JSON form and the account
// key built from it.
template <class Self, class Field>
void MacCredentialScope::fields(Self& self, Field&& field) {
    field("kind", self.kind);
    field("identifier", self.identifier);
}

MacCredentialScope MacCredentialScope::fromJson(const Json& j) {
    MacCredentialScope scope{Kind::lan, ""};
    json::readFields(j, scope);
    return scope;
}

Json MacCredentialScope::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void MacCredentialIdentity::fields(Self& self, Field&& field) {
    field("scope", self.scope);
    field("username", self.username);
}

MacCredentialIdentity MacCredentialIdentity::fromJson(const Json& j) {
    MacCredentialIdentity r = MacCredentialIdentity{MacCredentialScope{MacCredentialScope::Kind::lan, ""}, ""};
    json::readFields(j, r);
    return r;
}

Json MacCredentialIdentity::toJson() const {
    return json::writeFields(*this);
}

MacCredentialMemory::MacCredentialMemory(std::shared_ptr<MacPasswordStorage> storage) : storage_(std::move(storage)) {
    ZD_PRECONDITION(storage_ != nullptr, "a credential memory needs a password storage");
}

std::string MacCredentialMemory::accountKey(const MacCredentialIdentity& identity) {
    // The compact JSON form: one unambiguous text per route, Mac and account.
    return json::dumpCompact(identity.toJson());
}

// The rejection check comes first, so a refused account gets nothing even if the storage still
// holds a password.
std::optional<std::string> MacCredentialMemory::storedPassword(const MacCredentialIdentity& identity) {
    if (isRejected(identity)) return std::nullopt;
    return storage_->password(identity);
}

void MacCredentialMemory::begin(const MacCredentialIdentity& identity, std::string password, bool remember,
                                bool fromStorage) {
    pending_ = Attempt{identity, std::move(password), remember, fromStorage};
}

void MacCredentialMemory::loginSucceeded() {
    if (!pending_) return;
    auto attempt = std::move(*pending_);
    // Moving the value out leaves the optional engaged, so this reset is what closes the attempt.
    // Doing it before the storage call means an exception there leaves no attempt open.
    pending_.reset();
    rejectedAccounts_.erase(accountKey(attempt.identity));
    // A password that came from the storage is not written back to it.
    if (attempt.remember && !attempt.fromStorage) storage_->save(attempt.identity, attempt.password);
}

void MacCredentialMemory::loginRefused() {
    if (!pending_) return;
    auto attempt = std::move(*pending_);
    pending_.reset();
    // Typed passwords mark the account too, though only a stored one is removed below.
    rejectedAccounts_.insert(accountKey(attempt.identity));
    // A stored password that the Mac refuses is of no further use.
    if (attempt.fromStorage) storage_->remove(attempt.identity);
}

void MacCredentialMemory::abandon() { pending_.reset(); }

bool MacCredentialMemory::isRejected(const MacCredentialIdentity& identity) const {
    return rejectedAccounts_.contains(accountKey(identity));
}

}  // namespace zd::shared
