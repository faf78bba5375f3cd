/*
 * Feeds a VideoRecoveryPolicy scripted reports of readiness and failure and checks the delay and
 * attempt count that each failure yields. Times are numbers passed in by the script, so no clock
 * runs. One policy lives through a whole script, because each answer depends on the reports before
 * it. A second test checks which reason strings count as transient.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Shared/Links/VideoRecoveryPolicy.hpp"

namespace zd::shared {
namespace {

// A script of reports: ready(at) when `ready`, otherwise failed(at) with its expected answer.
struct Step {
    bool ready;
    double at;
    // Read for failures alone. An expected nullopt means the three attempts are spent, and the
    // count then stays at 3.
    std::optional<double> delay = std::nullopt;
    std::int64_t attempts = 0;
};

TEST(VideoRecoveryPolicy, RestartSeries) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"four failures without readiness",
         {{false, 1, 1.0, 1}, {false, 2, 2.0, 2}, {false, 3, 4.0, 3}, {false, 4, std::nullopt, 3}}},
        {"up for less than 60 s continues the series",
         {{false, 1, 1.0, 1}, {false, 2, 2.0, 2}, {true, 100}, {false, 159.9, 4.0, 3}}},
        {"up for 60 s starts a fresh series",
         {{false, 1, 1.0, 1}, {false, 2, 2.0, 2}, {true, 100}, {false, 160, 1.0, 1}}},
        {"the first readiness report counts", {{true, 100}, {true, 150}, {false, 160, 1.0, 1}}},
        {"fresh series after exhaustion",
         {{false, 1, 1.0, 1},
          {false, 2, 2.0, 2},
          {false, 3, 4.0, 3},
          {false, 4, std::nullopt, 3},
          {true, 500},
          {false, 560, 1.0, 1},
          {false, 561, 2.0, 2}}},
        {"a failure clears the readiness report",
         {{true, 0}, {false, 10, 1.0, 1}, {false, 100, 2.0, 2}, {false, 200, 4.0, 3}, {false, 300, std::nullopt, 3}}},
        {"readiness after exhaustion but short",
         {{false, 1, 1.0, 1}, {false, 2, 2.0, 2}, {false, 3, 4.0, 3}, {true, 10}, {false, 69, std::nullopt, 3}}},
    };
    // The 60 s limit is inclusive: after readiness at 100, a failure at 159.9 (59.9 s) gets 4.0 as
    // the third attempt, while one at 160 gets 1.0 as the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoRecoveryPolicy policy;
        EXPECT_EQ(policy.attempts(), 0);
        for (const auto& s : c.steps) {
            if (s.ready) {
                policy.ready(s.at);
                continue;
            }
            EXPECT_EQ(policy.failed(s.at), s.delay) << "at " << s.at;
            EXPECT_EQ(policy.attempts(), s.attempts) << "at " << s.at;
            // If the time survived a failure, readiness at 0 would make the failure at 100 look
            // like 100 s of uptime.
            EXPECT_FALSE(policy.readySince());
        }
    }
}

TEST(VideoRecoveryPolicy, TransientReasonsMatchExactly) {
    for (const auto* reason : {"connection_closed", "connection_failed", "connection_timeout", "heartbeat_timeout",
                               "send_failed", "receive_failed", "discovery_failed", "usb_unavailable", "video_timeout"})
        EXPECT_TRUE(VideoRecoveryPolicy::isTransient(reason)) << reason;
    // Near misses: a capital, a trailing space and a bare prefix must all be refused.
    for (const auto* reason : {"Connection_closed", "", "authentication_failed", "video_timeout ", "usb"})
        EXPECT_FALSE(VideoRecoveryPolicy::isTransient(reason)) << reason;
}

}  // namespace
}  // namespace zd::shared
