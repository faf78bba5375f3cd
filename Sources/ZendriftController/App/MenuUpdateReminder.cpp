/*
 * Keeps one pending update and one skipped build in a small text map that mirrors the user
 * defaults. found(), skipped() and clearPending() change the map and store it only when there is
 * something to change. What the menu shows comes from titleVersion(), which measures the pending
 * build against the installed and the skipped one.
 */
#include "ZendriftController/App/MenuUpdateReminder.hpp"

#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::controller {

namespace {

std::string reminderTrim(std::string_view text) {
    return text::trim(text, [](char32_t c) { return text::isWhiteSpace(c) || text::isNewline(c); });
}

}  // namespace

std::optional<std::string> MenuUpdateReminder::normalizedBuild(std::string_view text) {
    const auto trimmed = reminderTrim(text);
    if (trimmed.empty()) return std::nullopt;
    for (const char c : trimmed)
        if (c < '0' || c > '9') return std::nullopt;
    // "0042" becomes "42"; "000" holds no other digit and becomes "0".
    const auto first = trimmed.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : trimmed.substr(first);
}

// Both texts must be normalized: without leading zeros the longer one is the larger number, so
// "10" beats "9" by length and "42" beats "41" by characters. No conversion means no overflow,
// however long the number.
bool MenuUpdateReminder::isNewer(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

MenuUpdateReminder::MenuUpdateReminder(UserDefaults& defaults, std::string_view installedBuild)
    : defaults_(&defaults), installedBuild_(normalizedBuild(installedBuild).value_or("0")) {
    const auto stored = defaults_->stringDictionary(defaultsKey);
    state_ = stored.value_or(std::map<std::string, std::string>{});
    // A copy to compare with, so that the defaults are written only if the tidying below changed
    // something.
    const auto read = state_;
    if (const auto skipped = value(skippedBuildKey)) {
        const auto build = normalizedBuild(*skipped);
        if (!build || !isNewer(*build, installedBuild_)) state_.erase(skippedBuildKey);
    }
    // A title is also absent when only the version or only the build was stored, so such halves
    // are removed too.
    if (!titleVersion()) removePending();
    // A damaged value reads as empty and stays until the next store.
    if (state_ != read) store();
}

std::optional<std::string> MenuUpdateReminder::value(const char* key) const {
    const auto it = state_.find(key);
    if (it == state_.end()) return std::nullopt;
    return it->second;
}

bool MenuUpdateReminder::eligible(const std::string& build) const {
    const auto skipped = value(skippedBuildKey);
    // No skipped build, or one that is not a number, counts as 0 and holds nothing back.
    const auto skippedBuild = skipped ? normalizedBuild(*skipped).value_or("0") : std::string("0");
    return isNewer(build, installedBuild_) && isNewer(build, skippedBuild);
}

void MenuUpdateReminder::removePending() {
    state_.erase(pendingVersionKey);
    state_.erase(pendingBuildKey);
}

void MenuUpdateReminder::found(std::string_view version, std::string_view build) {
    const auto trimmedVersion = reminderTrim(version);
    if (trimmedVersion.empty()) return;
    const auto normalized = normalizedBuild(build);
    if (!normalized) return;
    if (eligible(*normalized)) {
        // The same build found again keeps the version text first stored and saves a write.
        if (value(pendingBuildKey) == normalized) return;
        state_[pendingBuildKey] = *normalized;
        state_[pendingVersionKey] = trimmedVersion;
        store();
    } else if (value(pendingBuildKey)) {
        // A build that is not eligible withdraws the pending reminder, even if that names a
        // different build.
        removePending();
        store();
    }
}

void MenuUpdateReminder::skipped(std::string_view build) {
    const auto normalized = normalizedBuild(build);
    // Eligibility keeps a recorded skip from being lowered: with 42 skipped, skipping 41 changes
    // nothing.
    if (!normalized || !eligible(*normalized)) return;
    state_[skippedBuildKey] = *normalized;
    const auto pending = value(pendingBuildKey);
    const auto pendingBuild = pending ? normalizedBuild(*pending) : std::nullopt;
    // With 42 skipped, a pending 41 or 42 goes, while a pending 43 stays.
    if (!pendingBuild || !isNewer(*pendingBuild, *normalized)) removePending();
    store();
}

void MenuUpdateReminder::clearPending() {
    if (!value(pendingBuildKey)) return;
    removePending();
    store();
}

std::optional<std::string> MenuUpdateReminder::titleVersion() const {
    const auto version = value(pendingVersionKey);
    const auto pending = value(pendingBuildKey);
    if (!version || version->empty() || !pending) return std::nullopt;
    const auto build = normalizedBuild(*pending);
    if (!build || !eligible(*build)) return std::nullopt;
    return *version + " (" + *pending + ")";
}

void MenuUpdateReminder::store() {
    // A reminder that cannot be stored stays in memory for this run; the menu still shows it.
    try {
        if (state_.empty())
            defaults_->remove(defaultsKey);
        else
            defaults_->set(defaultsKey, state_);
    } catch (const FileError&) {
        // Kept in memory, as said above.
    }
}

}  // namespace zd::controller
