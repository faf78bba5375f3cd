/*
 * Covers the saved-login records and the memory that decides when a password is kept. An identity
 * joins a scope (a route kind plus an identifier) with a username, and its JSON form must read
 * back unchanged. The memory holds one attempt between begin and its outcome: success may store
 * the password, refusal marks the identity as rejected, and abandoning drops the attempt. A
 * map-backed storage stands behind it so the tests can see what was written.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "Shared/Companion/MacCredentials.hpp"

namespace zd::shared::testing {
namespace {

using Kind = MacCredentialScope::Kind;

TEST(MacCredentialRecords, ScopesAndIdentitiesReadBackAsWritten) {
    for (Kind kind : {Kind::lan, Kind::usb, Kind::pairedWireless}) {
        const MacCredentialIdentity identity{{kind, "mac-1"}, "林"};
        const Json j = identity.toJson();
        // The expected text is built by hand from the raw kind, so a renamed key would fail here
        // even if writer and reader still agreed with each other.
        EXPECT_EQ(j, Json::parse(R"({"scope":{"kind":")" + std::string(MacCredentialScope::rawValue(kind)) +
                                 R"(","identifier":"mac-1"},"username":"林"})"));
        EXPECT_EQ(MacCredentialIdentity::fromJson(j), identity);
        EXPECT_EQ(MacCredentialScope::kindFromRaw(MacCredentialScope::rawValue(kind)), kind);
    }
}

TEST(MacCredentialRecords, RefusesDocumentsThatAreNotExactlyTheForm) {
    // All of these parse as JSON, so the error has to come from reading the identity: a missing
    // part, a wrong type, or a kind not spelled exactly.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"kind in another letter case", R"({"scope":{"kind":"LAN","identifier":"a"},"username":"u"})"},
        {"unknown kind", R"({"scope":{"kind":"bluetooth","identifier":"a"},"username":"u"})"},
        {"kind not a string", R"({"scope":{"kind":1,"identifier":"a"},"username":"u"})"},
        {"no identifier", R"({"scope":{"kind":"usb"},"username":"u"})"},
        {"no scope", R"({"username":"u"})"},
        {"null scope", R"({"scope":null,"username":"u"})"},
        {"no username", R"({"scope":{"kind":"usb","identifier":"a"}})"},
    };
    for (const auto& [what, text] : cases)
        EXPECT_THROW(MacCredentialIdentity::fromJson(Json::parse(text)), DecodeError) << what;
    // Unknown keys are ignored.
    EXPECT_EQ(MacCredentialIdentity::fromJson(
                  Json::parse(R"({"scope":{"kind":"usb","identifier":"a","x":1},"username":"u","password":"p"})")),
              (MacCredentialIdentity{{Kind::usb, "a"}, "u"}));
    EXPECT_EQ(MacCredentialScope::kindFromRaw("Usb"), std::nullopt);
}

// The same identifier and username over another route is a different login, so a password saved
// for one route is not offered for the other.
TEST(MacCredentialRecords, TheRouteIsPartOfTheIdentity) {
    EXPECT_NE((MacCredentialIdentity{{Kind::lan, "a"}, "u"}), (MacCredentialIdentity{{Kind::usb, "a"}, "u"}));
    EXPECT_NE((MacCredentialIdentity{{Kind::lan, "a"}, "u"}), (MacCredentialIdentity{{Kind::lan, "b"}, "u"}));
    EXPECT_EQ((MacCredentialIdentity{{Kind::lan, "a"}, "u"}), (MacCredentialIdentity{{Kind::lan, "a"}, "u"}));
}

// Stands in for the real password store. Entries are keyed by the identity's compact JSON, so
// kind, identifier and username all separate them. Removing an absent entry does nothing.
struct MemoryStorage : MacPasswordStorage {
    std::map<std::string, std::string> saved;
    static std::string key(const MacCredentialIdentity& i) { return json::dumpCompact(i.toJson()); }
    std::optional<std::string> password(const MacCredentialIdentity& i) override {
        auto it = saved.find(key(i));
        if (it == saved.end()) return std::nullopt;
        return it->second;
    }
    void save(const MacCredentialIdentity& i, const std::string& p) override { saved[key(i)] = p; }
    void remove(const MacCredentialIdentity& i) override { saved.erase(key(i)); }
    bool contains(const MacCredentialIdentity& i) override { return saved.contains(key(i)); }
};

TEST(MacCredentialMemory, KeepsARememberedPasswordOnlyAfterTheLoginSucceeds) {
    auto storage = std::make_shared<MemoryStorage>();
    // The storage is shared with the memory, which lets the test look at it directly.
    MacCredentialMemory memory(storage);
    const MacCredentialIdentity lan{{Kind::lan, "a"}, "u"};
    const MacCredentialIdentity usb{{Kind::usb, "a"}, "u"};

    // The two flags ask to remember the password and say whether it came from storage. Nothing may
    // be written until the login succeeds.
    memory.begin(lan, "secret", true, false);
    EXPECT_TRUE(memory.hasPendingAttempt());
    EXPECT_FALSE(storage->contains(lan));
    memory.loginSucceeded();
    EXPECT_FALSE(memory.hasPendingAttempt());
    EXPECT_EQ(memory.storedPassword(lan), "secret");
    EXPECT_EQ(memory.storedPassword(usb), std::nullopt);

    // Not asked to remember, or refused: nothing is stored.
    memory.begin(usb, "typed", false, false);
    memory.loginSucceeded();
    memory.begin(usb, "wrong", true, false);
    memory.loginRefused();
    EXPECT_FALSE(storage->contains(usb));
    // Rejection is tracked per identity, so the refused USB login leaves the LAN one untouched.
    EXPECT_TRUE(memory.isRejected(usb));
    EXPECT_FALSE(memory.isRejected(lan));

    // A stored password the Mac refuses is forgotten; the account logs in again later.
    memory.begin(lan, *memory.storedPassword(lan), true, true);
    memory.loginRefused();
    EXPECT_FALSE(storage->contains(lan));
    EXPECT_EQ(memory.storedPassword(lan), std::nullopt);
    memory.begin(lan, "new", true, false);
    memory.loginSucceeded();
    // A successful login with a new password leaves the account free of the earlier refusal.
    EXPECT_FALSE(memory.isRejected(lan));
    EXPECT_EQ(memory.storedPassword(lan), "new");

    // An abandoned attempt settles nothing.
    memory.begin(usb, "x", true, false);
    memory.abandon();
    // With the attempt already dropped, a late success has nothing to act on and must not store
    // the password.
    memory.loginSucceeded();
    EXPECT_FALSE(storage->contains(usb));
}

}  // namespace
}  // namespace zd::shared::testing
