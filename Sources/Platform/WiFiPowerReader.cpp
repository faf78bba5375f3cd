/*
 * Answers whether the Wi-Fi radio is on from two sources: the simulation store when a Wi-Fi state
 * was written there, else the kernel's rfkill folder. A store that throws gives no answer; it does
 * not fall through to the real switches.
 */
#include "Platform/WiFiPowerReader.hpp"

#include <system_error>

#include "SimWorld/SimStore.hpp"
#include "SimWorld/WiFi.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::platform::WiFiPowerReader {

namespace {

// Trimming lets the kernel's "wlan" plus newline compare equal to "wlan". A missing file or a
// failed read is nullopt, which equals no string, so the caller skips that switch.
std::optional<std::string> attribute(const std::filesystem::path& p) {
    try {
        auto v = files::readFileIfExists(p, 256);
        if (!v) return std::nullopt;
        return text::trimWhiteSpace(text::lossyUtf8(*v));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<bool> readSwitches(const std::filesystem::path& rfkill) {
    std::error_code error;
    std::optional<bool> on;
    // With the error_code forms a missing folder ends the loop instead of throwing, and what was
    // found so far is returned.
    for (std::filesystem::directory_iterator it(rfkill, error), end; !error && it != end; it.increment(error)) {
        if (attribute(it->path() / "type") != "wlan") continue;
        const auto soft = attribute(it->path() / "soft");
        const auto hard = attribute(it->path() / "hard");
        if (!soft || !hard) continue;
        if (*soft == "0" && *hard == "0") return true;
        on = false;
    }
    return on;
}

std::optional<bool> read() {
    sim::registerBuiltInServices();
    try {
        const auto store = sim::SimStore::fromEnvironment();
        if (store.read(sim::WiFiState::service)) return store.get<sim::WiFiState>().powered;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return readSwitches();
}

}  // namespace zd::platform::WiFiPowerReader
