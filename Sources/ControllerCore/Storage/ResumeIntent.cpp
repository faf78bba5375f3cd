#include "ControllerCore/Storage/ResumeIntent.hpp"

namespace zd::core {

std::optional<ResumeIntent> ResumeIntent::create(std::optional<DriftMode> mode, const Configuration& configuration) {
    if (!mode || *mode == DriftMode::sleep || !configuration.isValid()) return std::nullopt;
    return ResumeIntent{*mode,
                        configuration.deviceID,
                        configuration.deviceName,
                        configuration.demo,
                        configuration.aspectWidth,
                        configuration.aspectHeight};
}

bool ResumeIntent::matches(const Configuration& configuration) const {
    return configuration.setupComplete && configuration.isValid() && deviceID == configuration.deviceID &&
           deviceName == configuration.deviceName && demo == configuration.demo &&
           aspectWidth == configuration.aspectWidth && aspectHeight == configuration.aspectHeight &&
           mode != DriftMode::sleep;  // a file may hold "sleep"; it is never resumed
}

ResumeIntent ResumeIntent::fromJson(const Json& j) {
    return ResumeIntent{json::req<DriftMode>(j, "mode"),           json::req<std::string>(j, "deviceID"),
                        json::req<std::string>(j, "deviceName"),   json::req<bool>(j, "demo"),
                        json::req<std::int64_t>(j, "aspectWidth"), json::req<std::int64_t>(j, "aspectHeight")};
}

Json ResumeIntent::toJson() const {
    Json o = Json::object();
    json::put(o, "mode", mode);
    json::put(o, "deviceID", deviceID);
    json::put(o, "deviceName", deviceName);
    json::put(o, "demo", demo);
    json::put(o, "aspectWidth", aspectWidth);
    json::put(o, "aspectHeight", aspectHeight);
    return o;
}

bool ConnectionRepairGate::observe(const ConnectionSnapshot& snapshot, DriftMode intendedMode) {
    if (!armed_ || intendedMode != DriftMode::mac) return false;
    const bool connected = snapshot.sidecar == LinkState::connected;
    const bool spareMissing = !snapshot.virtualReady && snapshot.requiresSpareDisplay();
    const bool lost =
        snapshot.sidecar == LinkState::disconnected || (connected && (spareMissing || !snapshot.layoutReady));
    if (!lost) {
        losses_ = 0;
        return false;
    }
    if (++losses_ < 2) return false;
    suspend();
    return true;
}

}  // namespace zd::core
