#pragma once

// The update feed: one JSON object whose "items" list the published builds, each with its display
// version, its build number (decimal text), the archive's location and length, the archive's
// Ed25519 signature (base64) and two flags:
//
//   {"items": [{"displayVersion": "1.4.0", "build": "42",
//               "url": "https://updates.example/Orvo-42.tar.xz", "length": 31457280,
//               "signature": "…", "critical": false, "informationOnly": false}]}
//
// Reading is strict: anything that is not this shape is the updater's "feed unreadable" (1002).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::controller::update {

struct FeedItem {
    std::string displayVersion;
    // Normalised: decimal digits without leading zeros.
    std::string build;
    std::string url;
    std::uint64_t length = 0;
    std::string signature;
    bool critical = false;
    // Only tells of a release; there is nothing to install.
    bool informationOnly = false;
    friend bool operator==(const FeedItem&, const FeedItem&) = default;
};

struct UpdateFeed {
    static constexpr std::size_t maximumBytes = 1 << 20;
    static constexpr std::size_t maximumItems = 256;
    // An archive larger than this is not offered.
    static constexpr std::uint64_t maximumArchiveBytes = 1ULL << 30;

    std::vector<FeedItem> items;

    // Throws UpdateFailure 1002 for anything but a feed as above.
    static UpdateFeed parse(std::string_view bytes);
    // The newest item whose build is newer than the installed one; the updater's "no update"
    // (1001) when there is none.
    const FeedItem& newest(std::string_view installedBuild) const;
};

// Build numbers as decimal texts: trimmed, digits only, leading zeros dropped ("0" for zeros
// only); absent for anything else.
std::optional<std::string> normalizedBuild(std::string_view text);
// More digits, or as many and later in character order.
bool buildIsNewer(std::string_view a, std::string_view b);

}  // namespace zd::controller::update
