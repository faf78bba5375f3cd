#pragma once

// The native display agent's answer to one command: the single output line
// "ZENDRIFT_NATIVE " + a one-line JSON object, and the checks the controller applies to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::core {

struct NativeReply {
    static constexpr std::string_view tag = "ZENDRIFT_NATIVE ";

    // The record of the agent that serves the spare display.
    struct Agent {
        std::optional<std::int64_t> pid;
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;

        template <class Self, class Field>
        static void fields(Self& self, Field&& field);
        static Agent fromJson(const Json& j);
        friend bool operator==(const Agent&, const Agent&) = default;
    };

    std::int64_t version = 0;
    bool success = false;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::vector<Device>> devices;
    std::optional<LinkState> sidecar;
    std::optional<std::uint32_t> displayID;
    std::optional<std::uint32_t> virtualID;
    std::optional<bool> virtualReady;
    std::optional<bool> layoutReady;
    std::optional<Agent> agent;

    // The agent's whole output (standard output and error together). Returns only a successful
    // reply; anything else is a ControllerFailure.
    static NativeReply parse(std::string_view output);
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static NativeReply fromJson(const Json& j);

    // The displays and Sidecar as the reply states them; missing or contradictory facts fail with
    // "NATIVE_INCOMPLETE_STATE". Universal Control is left unknown for the caller to fill in.
    ConnectionSnapshot requireSnapshot(Date now) const;
    ConnectionSnapshot requireSnapshot() const { return requireSnapshot(Date::now()); }

    // The Sidecar devices, each a UUID with a name, none twice; otherwise "NATIVE_BAD_DEVICES".
    std::vector<Device> requireDevices() const;

    friend bool operator==(const NativeReply&, const NativeReply&) = default;
};

namespace VirtualSizing {
// The spare display's pixel size (width, height) for an aspect ratio: always 2048 wide, an even
// height in 480...4096; "BAD_ASPECT" otherwise.
std::pair<int, int> pixels(std::int64_t width, std::int64_t height);
}  // namespace VirtualSizing

}  // namespace zd::core
