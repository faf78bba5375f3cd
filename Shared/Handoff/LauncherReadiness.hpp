#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.hpp"

namespace zd::shared {

// The Mac's settings that decide whether the iPad's automatic relay after login can work. The
// controller publishes it in its handoff status; the wireless bridge passes it on to the iPad.
struct LauncherReadiness {
    bool setupComplete = false;
    bool loginEnabled = false;
    bool remembersMode = false;
    bool hasMacIntent = false;
    // Absent when the writer left it out; the controller always fills it.
    std::optional<bool> videoServiceRunning;

    bool ready() const { return setupComplete && loginEnabled && remembersMode && hasMacIntent; }
    // What is still missing for the automatic relay, or that it is prepared.
    std::string_view guidance() const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static LauncherReadiness fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const LauncherReadiness&, const LauncherReadiness&) = default;
};

// The iPad side's one automatic switch to the Mac's video service at start-up: granted at most once,
// and only when the Mac's setup is complete and its video service runs.
class StartupVideoUpgradePolicy {
public:
    bool attempted() const { return attempted_; }
    // True at most once in the policy's life; a refused claim does not use up the attempt.
    bool claim(const std::optional<LauncherReadiness>& readiness);
    // The sentence to show when the automatic attempt is not made or has been used up.
    std::string_view guidance(const std::optional<LauncherReadiness>& readiness) const;

private:
    bool attempted_ = false;
};

}  // namespace zd::shared
