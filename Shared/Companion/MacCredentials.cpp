#include "Shared/Companion/MacCredentials.hpp"

#include "Support/Error.hpp"

namespace zd::shared {

namespace {
constexpr std::array<std::pair<MacCredentialScope::Kind, std::string_view>, 3> kinds{{
    {MacCredentialScope::Kind::lan, "lan"},
    {MacCredentialScope::Kind::usb, "usb"},
    {MacCredentialScope::Kind::pairedWireless, "pairedWireless"},
}};
}  // namespace

std::optional<MacCredentialScope::Kind> MacCredentialScope::kindFromRaw(std::string_view raw) {
    for (const auto& [kind, text] : kinds)
        if (text == raw) return kind;
    return std::nullopt;
}

std::string_view MacCredentialScope::rawValue(Kind kind) {
    for (const auto& [k, text] : kinds)
        if (k == kind) return text;
    return {};
}

MacCredentialScope MacCredentialScope::fromJson(const Json& j) {
    const auto raw = json::req<std::string>(j, "kind");
    const auto kind = kindFromRaw(raw);
    if (!kind) throw DecodeError("kind", "未知取值“" + raw + "”");
    return MacCredentialScope{*kind, json::req<std::string>(j, "identifier")};
}

Json MacCredentialScope::toJson() const {
    Json o = Json::object();
    json::put(o, "kind", std::string(rawValue(kind)));
    json::put(o, "identifier", identifier);
    return o;
}

MacCredentialIdentity MacCredentialIdentity::fromJson(const Json& j) {
    return MacCredentialIdentity{json::req<MacCredentialScope>(j, "scope"), json::req<std::string>(j, "username")};
}

Json MacCredentialIdentity::toJson() const {
    Json o = Json::object();
    json::put(o, "scope", scope);
    json::put(o, "username", username);
    return o;
}

MacCredentialMemory::MacCredentialMemory(std::shared_ptr<MacPasswordStorage> storage) : storage_(std::move(storage)) {
    ZD_PRECONDITION(storage_ != nullptr, "a credential memory needs a password storage");
}

std::string MacCredentialMemory::accountKey(const MacCredentialIdentity& identity) {
    // The compact JSON form: one unambiguous text per route, Mac and account.
    return json::dumpCompact(identity.toJson());
}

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
    pending_.reset();
    rejectedAccounts_.erase(accountKey(attempt.identity));
    if (attempt.remember && !attempt.fromStorage) storage_->save(attempt.identity, attempt.password);
}

void MacCredentialMemory::loginRefused() {
    if (!pending_) return;
    auto attempt = std::move(*pending_);
    pending_.reset();
    rejectedAccounts_.insert(accountKey(attempt.identity));
    // A stored password that the Mac refuses is of no further use.
    if (attempt.fromStorage) storage_->remove(attempt.identity);
}

void MacCredentialMemory::abandon() { pending_.reset(); }

bool MacCredentialMemory::isRejected(const MacCredentialIdentity& identity) const {
    return rejectedAccounts_.contains(accountKey(identity));
}

}  // namespace zd::shared
