#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::shared {

// The Mac's start-up identity: its SSH host public keys and the account to log in as.
struct StartupTrust {
    std::vector<std::string> hostKeys;
    std::optional<std::string> loginAccount;

    bool valid() const;

    // This Mac's host keys (ed25519, then ecdsa) with the given account, or the current user's login
    // name when none is given; nothing when the result is not valid.
    static std::optional<StartupTrust> local(std::optional<std::string> loginAccount = std::nullopt,
                                             const std::string& keyDirectory = "/etc/ssh");

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static StartupTrust fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const StartupTrust&, const StartupTrust&) = default;
};

// Whether a start-up session may go on: 15 s of grace until the display is first ready, then only
// while everything stays ready. Ending is final.
struct StartupSessionRetention {
    static constexpr double grace = 15;

    double started = 0;
    bool verified = false;
    bool ended = false;

    explicit StartupSessionRetention(double now) : started(now) {}
    bool keep(double now, bool authorized, bool controllerFresh, bool sessionReady, bool displayReady);
};

}  // namespace zd::shared
