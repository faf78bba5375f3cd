#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared/Trust/StartupTrust.hpp"
#include "Shared/Video/SidecarTarget.hpp"
#include "Support/Base64.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

// The control message of the video channel, both directions. Only kind is required.
struct VideoControl {
    static constexpr std::size_t maximumBytes = 4096;

    std::string kind;
    std::optional<std::int64_t> version;
    std::optional<StartupTrust> startupTrust;
    std::optional<bool> releaseOnly;
    std::optional<std::int64_t> offlineSwitchVersion;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::int64_t> sidecarRoutingVersion;
    std::optional<std::int64_t> ipadModeVersion;
    std::optional<std::int64_t> sidecarFastPathVersion;
    std::optional<bool> passivePrewarm;
    std::optional<std::string> sidecarTargetID;
    std::optional<std::vector<SidecarTarget>> sidecarTargets;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> sequence;
    std::optional<std::uint16_t> x;
    std::optional<std::uint16_t> y;
    std::optional<bool> down;
    std::optional<std::uint32_t> key;
    std::optional<bool> acceptanceInput;
    std::optional<std::int32_t> acceptanceTargetPID;

    explicit VideoControl(std::string kind = {}) : kind(std::move(kind)) {}

    // Compact JSON of at most 4096 bytes; larger raises VideoWireFailure::invalid.
    Data encoded() const;
    // Over 4096 bytes raises VideoWireFailure::invalid; malformed JSON raises DecodeError.
    static VideoControl decode(std::span<const std::uint8_t> payload);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static VideoControl fromJson(const Json& j);
    Json toJson() const;
};

// Sent before the frames of a new stream configuration.
struct VideoFormat {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<Data> parameterSets;
    std::optional<std::int64_t> sourceWidth;
    std::optional<std::int64_t> sourceHeight;

    bool valid() const;

    Data encoded() const;
    static VideoFormat decode(std::span<const std::uint8_t> payload);
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static VideoFormat fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const VideoFormat&, const VideoFormat&) = default;
};

// A screen-sharing login as the iPad sends it; exists only when the two texts are acceptable.
struct VideoAuthenticateRequest {
    std::string username;
    std::string password;

    static std::optional<VideoAuthenticateRequest> make(const std::optional<std::string>& username,
                                                        const std::optional<std::string>& password);
    friend bool operator==(const VideoAuthenticateRequest&, const VideoAuthenticateRequest&) = default;
};

namespace VideoEmptyPasswordFailure {
std::string guidance(bool authenticationRejected);
}

}  // namespace zd::shared
