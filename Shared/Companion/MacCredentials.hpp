#pragma once

// The identity of a Mac login that the companion app may keep, and the memory that holds one login
// attempt until it is known whether its password should be kept. Passwords never enter the JSON
// form; they live only in a MacPasswordStorage (the platform's secure store) and in the pending
// attempt.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Support/Json.hpp"

namespace zd::shared {

// A saved login applies to one Mac on one route, so one account name saved for a Mac on the local
// network and for a Mac on USB are two entries.
struct MacCredentialScope {
    enum class Kind { lan, usb, pairedWireless };

    Kind kind;
    // Which Mac within that route.
    std::string identifier;

    static std::optional<Kind> kindFromRaw(std::string_view raw);
    static std::string_view rawValue(Kind kind);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static MacCredentialScope fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const MacCredentialScope&, const MacCredentialScope&) = default;
};

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::MacCredentialScope::Kind> {
    using Kind = zd::shared::MacCredentialScope::Kind;
    static constexpr std::array table{std::pair{Kind::lan, std::string_view("lan")},
                                      std::pair{Kind::usb, std::string_view("usb")},
                                      std::pair{Kind::pairedWireless, std::string_view("pairedWireless")}};
};

namespace zd::shared {

struct MacCredentialIdentity {
    MacCredentialScope scope;
    std::string username;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static MacCredentialIdentity fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const MacCredentialIdentity&, const MacCredentialIdentity&) = default;
};

// Where passwords are kept.
class MacPasswordStorage {
public:
    virtual ~MacPasswordStorage() = default;
    virtual std::optional<std::string> password(const MacCredentialIdentity& identity) = 0;
    virtual void save(const MacCredentialIdentity& identity, const std::string& password) = 0;
    virtual void remove(const MacCredentialIdentity& identity) = 0;
    virtual bool contains(const MacCredentialIdentity& identity) = 0;
};

// Holds one login attempt until the login's outcome settles it: a successful login keeps a
// password the user asked to remember, a refused one forgets a stored password that no longer works
// and marks the account as rejected until it logs in again.
class MacCredentialMemory {
public:
    explicit MacCredentialMemory(std::shared_ptr<MacPasswordStorage> storage);

    // The stored password for an account, unless that account was refused since.
    std::optional<std::string> storedPassword(const MacCredentialIdentity& identity);
    // A new attempt replaces any attempt still open.
    void begin(const MacCredentialIdentity& identity, std::string password, bool remember, bool fromStorage);
    void loginSucceeded();
    void loginRefused();
    // Drops the open attempt without changing anything stored.
    void abandon();

    bool hasPendingAttempt() const { return pending_.has_value(); }
    bool isRejected(const MacCredentialIdentity& identity) const;

private:
    struct Attempt {
        MacCredentialIdentity identity;
        std::string password;
        bool remember;
        bool fromStorage;
    };
    static std::string accountKey(const MacCredentialIdentity& identity);

    const std::shared_ptr<MacPasswordStorage> storage_;
    std::optional<Attempt> pending_;
    std::set<std::string> rejectedAccounts_;
};

}  // namespace zd::shared
