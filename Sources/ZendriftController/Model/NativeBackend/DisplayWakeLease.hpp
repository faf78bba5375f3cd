#pragma once

// The power assertions that keep the Mac's display and system awake while its unlock screen is
// offered on the iPad: two timed assertions and a user-activity declaration, taken together and
// released together.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Failure.hpp"
#include "Platform/PowerAssertion.hpp"
#include "Support/Clock.hpp"
#include "ZendriftController/Model/Journal.hpp"

namespace zd::controller {

// The platform's power assertions; tests replace them.
struct PowerManager {
    std::function<std::int32_t(platform::PowerAssertion::Kind, std::string_view, std::string_view, double,
                               std::uint32_t&)>
        create =
            [](platform::PowerAssertion::Kind kind, std::string_view name, std::string_view details, double seconds,
               std::uint32_t& id) { return platform::PowerAssertion::create(kind, name, details, seconds, id, {}); };
    std::function<std::int32_t(std::string_view, std::uint32_t&)> declareUserActivity =
        platform::PowerAssertion::declareUserActivity;
    std::function<std::int32_t(std::uint32_t)> release = platform::PowerAssertion::release;

    // The platform's, with the assertions' time-outs timed on `timers`.
    static PowerManager standard(asio::any_io_executor timers);
};

class DisplayWakeLease {
public:
    static constexpr double maximumSeconds = 60;
    static constexpr double minimumSeconds = 0.1;
    static constexpr std::string_view name = "Zendrift unlock display";
    static constexpr std::string_view details = "Preparing the Mac unlock screen on the paired iPad";
    static constexpr std::string_view activityName = "Zendrift show unlock display";

    DisplayWakeLease(PowerManager power, JournalSink journal, std::shared_ptr<Clock> clock);

    // In the order they were taken; empty when nothing is held.
    const std::vector<std::uint32_t>& assertions() const { return assertions_; }

    // Takes the three for 0.1...60 s. A live lease is neither extended nor shortened; one whose
    // time-out has passed (its assertions lapsed) is released and taken afresh. A failed request
    // releases what was taken and fails "DISPLAY_WAKE_FAILED" with its code.
    void begin(double seconds);
    void end();

    static core::ControllerFailure failure(std::int32_t code);

private:
    PowerManager power_;
    JournalSink journal_;
    std::shared_ptr<Clock> clock_;
    std::vector<std::uint32_t> assertions_;
    std::optional<double> expiry_;  // uptime when the timed assertions lapse
};

}  // namespace zd::controller
