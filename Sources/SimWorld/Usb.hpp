#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// One USB device as the registry lists it; a hub holds the devices behind it.
struct UsbDevice {
    static constexpr std::size_t maximumDepth = 32;

    std::string name;                    // the registry entry's name
    std::optional<std::string> product;  // the product name the device reports, if any
    std::uint32_t vendor = 0;
    std::uint32_t productID = 0;         // optional
    std::vector<UsbDevice> children;     // optional

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static UsbDevice fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const UsbDevice&, const UsbDevice&) = default;
};

// The USB devices attached to this machine. `output` replaces the registry tool's whole output;
// `exitStatus` is its exit status.
struct UsbState {
    static constexpr const char* service = "usb";

    std::vector<UsbDevice> devices;
    std::optional<std::string> output;
    std::int32_t exitStatus = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static UsbState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const UsbState&, const UsbState&) = default;
};

}  // namespace zd::sim
