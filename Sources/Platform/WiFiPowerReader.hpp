#pragma once

#include <filesystem>
#include <optional>

namespace zd::platform::WiFiPowerReader {

// Whether the Wi-Fi radio is on: the simulated Wi-Fi service when it was written, else the
// kernel's radio switches: on when one wlan switch is neither soft- nor hard-blocked, off when
// every one is blocked, absent without one.
std::optional<bool> read();
std::optional<bool> readSwitches(const std::filesystem::path& rfkill = "/sys/class/rfkill");

}  // namespace zd::platform::WiFiPowerReader
