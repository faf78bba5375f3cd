#pragma once

// "bridge-status.json" in the registry directory: which listeners of the wireless bridge run and
// with how many keys. The bridge is its only writer and no program reads it back; it is there for
// people and tools looking at a running bridge.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "Support/Error.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

struct BridgeStatus {
    static constexpr std::int64_t currentRevision = 4;

    // One listener: its state ("closed", "starting", "ready", "cancelling", "failed"), the keys the
    // registry asks for and the keys the running listener carries.
    struct Listener {
        std::string state;
        std::int64_t expected = 0;
        std::int64_t credentials = 0;

        template <class Self, class Field>
        static void fields(Self& self, Field&& field);
        static Listener fromJson(const Json& j);
        Json toJson() const;
        friend bool operator==(const Listener&, const Listener&) = default;
    };

    // The two listeners of one service's listener set.
    struct Service {
        Listener legacy;
        Listener device;

        template <class Self, class Field>
        static void fields(Self& self, Field&& field);
        static Service fromJson(const Json& j);
        Json toJson() const;
        friend bool operator==(const Service&, const Service&) = default;
    };

    std::int32_t pid = 0;
    std::int64_t bridgeRevision = currentRevision;
    // The registry state of the relay listener set: "ready", "empty", "unavailable" or "macMismatch".
    std::string registry;
    // Keyed by service name.
    std::map<std::string, Service> services;
    // As the writer formats it (ISO 8601 in UTC, whole seconds).
    std::string updatedAt;

    // Compact JSON with every object's keys sorted. Every key is required when decoding.
    std::string encoded() const;
    static BridgeStatus decode(std::string_view text);
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static BridgeStatus fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const BridgeStatus&, const BridgeStatus&) = default;
};

// The store's failures; what() is the user text. Equal when the cases and details are.
class BridgeStatusFailure : public Error {
public:
    enum class Case { io, directoryMissing, directoryUntrusted };

    explicit BridgeStatusFailure(Case c);
    // A failed step of the write; the detail is a short Chinese text.
    static BridgeStatusFailure io(std::string detail);

    Case kind() const noexcept { return case_; }
    const std::string& detail() const { return detail_; }

    friend bool operator==(const BridgeStatusFailure& a, const BridgeStatusFailure& b) noexcept {
        return a.case_ == b.case_ && a.detail_ == b.detail_;
    }

private:
    BridgeStatusFailure(Case c, std::string detail);
    Case case_;
    std::string detail_;
};

namespace BridgeStatusStore {

using Failure = BridgeStatusFailure;

inline constexpr std::string_view fileName = "bridge-status.json";

// Durably replaces the status file in the directory, which must exist, must not be a symbolic link,
// and must belong to this process's real user with mode exactly 0700. Leaves either the previous file
// or the complete new one, and no temporary file. Throws BridgeStatusFailure; after a failed folder
// sync (io "无法同步状态目录") the new file is in place but may not survive a power loss.
void write(const BridgeStatus& status, const std::filesystem::path& directory);

}  // namespace BridgeStatusStore

}  // namespace zd::shared
