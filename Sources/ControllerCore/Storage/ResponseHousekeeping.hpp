#pragma once

#include <filesystem>
#include <optional>

#include "Support/Date.hpp"

namespace zd::core {

// Removes responses that no tool came back for (it stopped waiting or was killed) once they are
// more than a day old. The controller offers it the "responses" folder after every pass of its
// request service.
class ResponseHousekeeping {
public:
    // A response is removed when it was last modified more than this long before the sweep.
    static constexpr double maxAgeSeconds = 86400;
    // The controller's interval between two sweeps, in seconds of uptime.
    static constexpr double controllerInterval = 3600;

    explicit ResponseHousekeeping(double interval) : interval_(interval) {}

    // Sweeps when due: never swept, the uptime clock went back, or at least the interval has passed.
    // now is the wall-clock time the files' ages are judged by, uptime the system uptime. True when
    // a sweep ran. Never throws: an unreadable folder or entry and a failed removal are passed over
    // and the sweep still counts as done.
    bool sweepIfDue(const std::filesystem::path& folder, Date now, double uptime);

    std::optional<double> lastSweep() const { return lastSweep_; }
    double interval() const { return interval_; }

private:
    std::optional<double> lastSweep_;
    double interval_;
};

}  // namespace zd::core
