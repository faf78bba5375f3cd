/*
 * Decides whether a remembered mode may be resumed and when a lost Mac connection deserves a
 * repair. An intent copies the device and display values of a valid configuration, and matches
 * later compares them with the current one. The gate is separate: it counts losses over successive
 * snapshots and must be armed again after each report.
 */
#include "ControllerCore/Storage/ResumeIntent.hpp"

#include "Support/JsonFields.hpp"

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

// Every copied value must still be equal, so renaming the device alone makes the intent lapse.
// Finished setup is required here, though create does not ask for it.
bool ResumeIntent::matches(const Configuration& configuration) const {
    return configuration.setupComplete && configuration.isValid() && deviceID == configuration.deviceID &&
           deviceName == configuration.deviceName && demo == configuration.demo &&
           aspectWidth == configuration.aspectWidth && aspectHeight == configuration.aspectHeight &&
           mode != DriftMode::sleep;  // a file may hold "sleep"; it is never resumed
}

template <class Self, class Field>
void ResumeIntent::fields(Self& self, Field&& field) {
    field("mode", self.mode);
    field("deviceID", self.deviceID);
    field("deviceName", self.deviceName);
    field("demo", self.demo);
    field("aspectWidth", self.aspectWidth);
    field("aspectHeight", self.aspectHeight);
}

ResumeIntent ResumeIntent::fromJson(const Json& j) {
    return json::readRecord<ResumeIntent>(j);
}
Json ResumeIntent::toJson() const {
    return json::writeFields(*this);
}

bool ConnectionRepairGate::observe(const ConnectionSnapshot& snapshot, DriftMode intendedMode) {
    if (!armed_ || intendedMode != DriftMode::mac) return false;
    const bool connected = snapshot.sidecar == LinkState::connected;
    const bool spareMissing = !snapshot.virtualReady && snapshot.requiresSpareDisplay();
    // Layout and spare display count only while connected. A link state that is neither connected
    // nor disconnected is no loss and resets the count.
    const bool lost =
        snapshot.sidecar == LinkState::disconnected || (connected && (spareMissing || !snapshot.layoutReady));
    if (!lost) {
        losses_ = 0;
        return false;
    }
    // Loss, good, loss, loss gives counts 1, 0, 1, 2, so only the fourth call returns true.
    if (++losses_ < 2) return false;
    suspend();
    return true;
}

}  // namespace zd::core
