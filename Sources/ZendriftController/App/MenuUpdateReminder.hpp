#pragma once

// The quiet reminder of an update that a scheduled check found: remembered in the user defaults
// until the build is installed, skipped or withdrawn, so that it survives a relaunch. Build numbers
// are decimal texts compared as numbers. The menu shows its title and the menu-bar icon its badge
// exactly while it has a title.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/UserDefaults.hpp"

namespace zd::controller {

class MenuUpdateReminder {
public:
    static constexpr std::string_view defaultsKey = "MenuUpdateReminder.state";
    static constexpr const char* pendingVersionKey = "pendingVersion";
    static constexpr const char* pendingBuildKey = "pendingBuild";
    static constexpr const char* skippedBuildKey = "skippedBuild";

    // Reads the stored state and tidies it: a skipped build the installed one has reached, and a
    // pending reminder that is no longer eligible, are forgotten.
    MenuUpdateReminder(UserDefaults& defaults, std::string_view installedBuild);

    // The update framework found (or is about to show) this update.
    void found(std::string_view version, std::string_view build);
    // The user chose to skip this build.
    void skipped(std::string_view build);
    // The framework reported that there is no update.
    void clearPending();

    // "1.4.0 (42)", or absent when there is nothing to remind of; eligibility is tested anew at
    // every reading.
    std::optional<std::string> titleVersion() const;

    const std::string& installedBuild() const { return installedBuild_; }
    const std::map<std::string, std::string>& state() const { return state_; }

    // Trimmed, ASCII digits only, without leading zeros ("0" for zeros only); absent otherwise.
    static std::optional<std::string> normalizedBuild(std::string_view text);
    // More digits, or as many and later in character order.
    static bool isNewer(const std::string& a, const std::string& b);

private:
    bool eligible(const std::string& build) const;
    std::optional<std::string> value(const char* key) const;
    void removePending();
    void store();

    UserDefaults* defaults_;
    std::string installedBuild_;
    std::map<std::string, std::string> state_;
};

}  // namespace zd::controller
