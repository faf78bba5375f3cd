/*
 * Holds three power assertions as one unit, so that the display is either fully kept awake or not
 * at all. The list of identifiers is the shared state: begin fills it and end empties it. A
 * failure part way through begin goes through end before it is thrown.
 */
#include "ZendriftController/Model/NativeBackend/DisplayWakeLease.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace zd::controller {

namespace {

// The standard text of a double, which always shows a fractional part: 60.0, 0.1, 12.5.
std::string decimal(double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string text(buffer, end);
    // to_chars gives the shortest text, so 60.0 arrives as "60" and gains ".0". Text with an
    // exponent, "inf" and "nan" contain an e or n and stay unchanged.
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

PowerManager PowerManager::standard(asio::any_io_executor timers) {
    PowerManager p;
    p.create = [timers](platform::PowerAssertion::Kind kind, std::string_view name, std::string_view details,
                        double seconds, std::uint32_t& id) {
        return platform::PowerAssertion::create(kind, name, details, seconds, id, timers);
    };
    return p;
}

DisplayWakeLease::DisplayWakeLease(PowerManager power, JournalSink journal, std::shared_ptr<Clock> clock)
    : power_(std::move(power)), journal_(std::move(journal)), clock_(std::move(clock)) {}

core::ControllerFailure DisplayWakeLease::failure(std::int32_t code) {
    return core::ControllerFailure(FailureCode::displayWakeFailed, "无法唤醒 Mac 显示（" + std::to_string(code) + "）",
                                   "用 Mac 原机键鼠唤醒后重试。");
}

void DisplayWakeLease::begin(double seconds) {
    if (!assertions_.empty()) {
        // Lapsed assertions no longer keep anything awake: take new ones instead of keeping
        // identifiers that stand for nothing.
        if (!expiry_ || clock_->uptime() < *expiry_) return;
        // Empties the list and the expiry first, so the new identifiers are not mixed with lapsed
        // ones.
        end();
    }
    // 300 becomes 60 and 0 becomes 0.1. NaN compares false in min and so becomes 60.
    const double t = std::max(minimumSeconds, std::min(maximumSeconds, seconds));
    for (const auto kind : {platform::PowerAssertion::Kind::preventIdleDisplaySleep,
                            platform::PowerAssertion::Kind::preventIdleSystemSleep}) {
        std::uint32_t id = 0;
        const auto code = power_.create(kind, name, details, t, id);
        if (code != 0) {
            // Releases the first assertion when the second fails; with nothing taken yet, it
            // returns without a journal entry.
            end();
            throw failure(code);
        }
        assertions_.push_back(id);
    }
    std::uint32_t activity = 0;
    if (const auto code = power_.declareUserActivity(activityName, activity); code != 0) {
        end();
        throw failure(code);
    }
    assertions_.push_back(activity);
    expiry_ = clock_->uptime() + t;
    journal_("unlockDisplay.power.begin", "max " + decimal(t) + "s");
}

void DisplayWakeLease::end() {
    // A repeated call, or one after a failed begin, releases and journals nothing.
    if (assertions_.empty()) return;
    for (const auto id : assertions_) (void)power_.release(id);
    assertions_.clear();
    expiry_.reset();
    journal_("unlockDisplay.power.end", "");
}

}  // namespace zd::controller
