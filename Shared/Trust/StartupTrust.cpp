/*
 * Collects a machine's SSH host public keys and login name, checks their form and converts them to
 * and from JSON; it also decides from poll to poll whether a start-up session goes on. local reads
 * the key files into a record and returns it only if valid accepts it. The retention keeps its
 * state between calls to keep.
 */
#include "Shared/Trust/StartupTrust.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "Support/Base64.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

namespace {

constexpr std::array<std::string_view, 4> allowedAlgorithms{"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                                             "ecdsa-sha2-nistp521"};

// Runs of separators, and those at either end, give no empty pieces: "a  b\n" split on white space
// gives "a" and "b".
std::vector<std::string> splitOn(std::string_view s, const std::function<bool(char32_t)>& separator) {
    std::vector<std::string> pieces;
    std::string current;
    for (char32_t c : text::decodeUtf8(s)) {
        if (separator(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is emptied before the next piece.
            current.clear();
        } else {
            current += text::encodeUtf8(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

// Splits on the space alone, so a tab or line break stays inside its piece. The size limits apply
// to the decoded key: an Ed25519 key blob has 51 bytes and passes.
bool validHostKey(const std::string& entry) {
    const auto pieces = splitOn(entry, [](char32_t c) { return c == U' '; });
    if (pieces.size() != 2) return false;
    if (std::find(allowedAlgorithms.begin(), allowedAlgorithms.end(), pieces[0]) == allowedAlgorithms.end()) return false;
    const auto body = base64Decode(pieces[1]);
    return body && body->size() >= 32 && body->size() <= 512;
}

std::string currentLoginName() {
    // The record lies in storage that later calls may overwrite; returning a std::string copies
    // the name out. Without a record the name is empty, which valid refuses.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
    return {};
}

}  // namespace

bool StartupTrust::valid() const {
    if (loginAccount) {
        const auto& a = *loginAccount;
        // The length counts UTF-8 bytes, not characters: 1 to 63 of them.
        if (a.empty() || a.size() > 63 || a.find('\0') != std::string::npos) return false;
        if (!text::isValidUtf8(a)) return false;
        for (char32_t c : text::decodeUtf8(a))
            if (text::isWhiteSpace(c)) return false;
    }
    if (hostKeys.empty() || hostKeys.size() > 3) return false;
    for (const auto& k : hostKeys)
        if (!validHostKey(k)) return false;
    return true;
}

std::optional<StartupTrust> StartupTrust::local(std::optional<std::string> loginAccount, const std::string& keyDirectory) {
    StartupTrust trust;
    trust.loginAccount = loginAccount ? std::move(loginAccount) : std::optional<std::string>(currentLoginName());
    for (const char* type : {"ed25519", "ecdsa"}) {
        std::ifstream in(keyDirectory + "/ssh_host_" + type + "_key.pub", std::ios::binary);
        // A key type the machine lacks is skipped; one usable file is enough.
        if (!in) continue;
        std::ostringstream contents;
        contents << in.rdbuf();
        if (in.bad() || !text::isValidUtf8(contents.str())) continue;
        const auto pieces = splitOn(contents.str(), text::isWhiteSpace);
        std::string entry;
        // Keeps the algorithm and the key and drops the trailing comment: "ssh-ed25519 AAAA
        // root@host" becomes "ssh-ed25519 AAAA". A readable but empty file still adds an empty
        // entry, which makes valid refuse the whole record.
        for (size_t i = 0; i < pieces.size() && i < 2; ++i) {
            if (i > 0) entry += ' ';
            entry += pieces[i];
        }
        trust.hostKeys.push_back(std::move(entry));
    }
    if (!trust.valid()) return std::nullopt;
    return trust;
}

template <class Self, class Field>
void StartupTrust::fields(Self& self, Field&& field) {
    field("hostKeys", self.hostKeys);
    field("loginAccount", self.loginAccount);
}

StartupTrust StartupTrust::fromJson(const Json& j) {
    return json::readRecord<StartupTrust>(j);
}
Json StartupTrust::toJson() const {
    return json::writeFields(*this);
}

bool StartupSessionRetention::keep(double now, bool authorized, bool controllerFresh, bool sessionReady,
                                   bool displayReady) {
    if (ended) return false;
    // These three get no grace: one false value ends the session, even in its first seconds.
    if (!authorized || !controllerFresh || !sessionReady) {
        ended = true;
        return false;
    }
    if (displayReady) {
        verified = true;
        return true;
    }
    // Started at 100, a session without a display goes on at 114.9 and ends at 115. Once verified
    // is set, the first call without a ready display ends it, however early.
    if (!verified && now - started < grace) return true;
    ended = true;
    return false;
}

}  // namespace zd::shared
