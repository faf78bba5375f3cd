#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// The last verified mode, with the device and display set-up it was verified for
// ("resume-intent.json").
struct ResumeIntent {
    DriftMode mode = DriftMode::mac;
    std::string deviceID;
    std::string deviceName;
    bool demo = false;
    std::int64_t aspectWidth = 0;
    std::int64_t aspectHeight = 0;

    // Absent for no mode, for sleep (never resumed) and for an invalid configuration.
    static std::optional<ResumeIntent> create(std::optional<DriftMode> mode, const Configuration& configuration);

    // Whether the intent still applies to this configuration.
    bool matches(const Configuration& configuration) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ResumeIntent fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ResumeIntent&, const ResumeIntent&) = default;
};

// Reports once when a kept Mac mode has been lost in two snapshots in a row.
class ConnectionRepairGate {
public:
    void arm() {
        armed_ = true;
        losses_ = 0;
    }
    void suspend() {
        armed_ = false;
        losses_ = 0;
    }
    // True on the second consecutive loss; the gate then disarms until armed again.
    bool observe(const ConnectionSnapshot& snapshot, DriftMode intendedMode);

    bool armed() const { return armed_; }
    int losses() const { return losses_; }

private:
    bool armed_ = false;
    int losses_ = 0;
};

}  // namespace zd::core
