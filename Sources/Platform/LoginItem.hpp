#pragma once

// The application itself as its own login item. On Linux it is an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop", whose Exec starts the bundle through
// the opener in the background ("-g"). The status numbers are the system's: the entry present
// (not Hidden) with its program there is enabled, absent or Hidden is not registered, and with its
// program missing the application is not found. The simulation folder's "login-item" state can
// force another status (an approval still pending, or a value nobody knows).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform {

namespace loginitem {
inline constexpr std::int32_t notRegistered = 0;
inline constexpr std::int32_t enabled = 1;
inline constexpr std::int32_t requiresApproval = 2;
inline constexpr std::int32_t notFound = 3;
// The entry is there but cannot be read as one.
inline constexpr std::int32_t unreadable = -1;

inline constexpr std::size_t maximumEntryBytes = 64 * 1024;

// The entry's whole text; the Exec line quoted by the desktop-entry rules.
std::string entryText(const std::filesystem::path& opener, const std::filesystem::path& bundle, std::string_view name);
// One argument as an Exec line needs it (quoted when it holds a reserved character).
std::string quoteExecArgument(std::string_view argument);
// The program and arguments of the entry's "Exec" key in its "[Desktop Entry]" group, split by the
// desktop-entry rules; absent when there is no such key or it cannot be split.
std::optional<std::vector<std::string>> execArguments(std::string_view entry);
// Whether the entry's "Hidden" key in that group is true.
bool hidden(std::string_view entry);
// The status an entry text gives (absent: no entry); `runnable` tells whether a program is there.
std::int32_t status(const std::optional<std::string>& entry,
                    const std::function<bool(const std::filesystem::path&)>& runnable);
// An executable regular file at this path, and, when it is the opener of a bundle, that bundle's
// controller too.
bool programRunnable(const std::filesystem::path& program);

}  // namespace loginitem

class LoginItem {
public:
    struct Location {
        std::filesystem::path folder;  // the autostart folder
        // Absent outside an application bundle: the item is then never found.
        std::optional<std::string> bundleIdentifier;
        std::optional<std::filesystem::path> bundle;
        std::string name;
    };

    // This program's: $XDG_CONFIG_HOME/autostart, the bundle it runs from and its identifier.
    static LoginItem mainApplication();
    explicit LoginItem(Location location) : location_(std::move(location)) {}

    const Location& location() const { return location_; }
    // Absent when the application has no identifier.
    std::optional<std::filesystem::path> entryFile() const;

    std::int32_t status() const;
    // Writes the entry atomically (the folder made when missing); throws FileError unchanged.
    void registerItem() const;
    // Removes the entry; throws FileError unchanged.
    void unregisterItem() const;

private:
    Location location_;
};

}  // namespace zd::platform
