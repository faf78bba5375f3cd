/*
 * Feeds a table of replies to ConnectionStatusClient::checkedReply and checks which ones are
 * accepted and with what ages. observed builds the observation, and a row wraps it in a Reply
 * carrying the expected id, a foreign id or an explicit version. The loop then compares the result
 * with the ages the row expects, where no expected age means that the reply must be refused. For
 * an accepted reply the original ages are put back at the end, so the rest of the observation can
 * be compared in one step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Shared/Companion/ConnectionStatusClient.hpp"

namespace zd::shared::testing {
namespace {

using Reply = ConnectionStatusWire::Reply;
using Link = ConnectionObservation::Link;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

ConnectionObservation observed(double age, std::optional<double> universalAge = std::nullopt) {
    auto o = ConnectionObservation::make(Link::connected, true, age);
    o.universalAge = universalAge;
    return o;
}

TEST(ConnectionStatusReply, AgesAreRaisedByTheRoundTripAndStaleOrForeignRepliesAreRefused) {
    const Uuid id = Uuid::random();
    struct Case {
        const char* what;
        std::optional<Reply> reply;
        double elapsed;
        std::optional<double> age, universalAge;  // of the accepted observation; no age: refused
    };
    // The limit applies to the sum and shuts out 15 itself: 14 + 0.99 = 14.99 passes, while 14 + 1
    // = 15 is refused. An elapsed time of -3 counts as 0, so an age of 10 stays 10 and does not
    // drop to 7.
    const Case cases[] = {
        {"young reply", Reply(id, observed(10, 3)), 0.6, 10.6, 3.6},
        {"no universal age stays absent", Reply(id, observed(10)), 0.6, 10.6, std::nullopt},
        {"stale once the round trip is added", Reply(id, observed(14.5)), 0.6, std::nullopt, std::nullopt},
        {"just below the limit", Reply(id, observed(14)), 0.99, 14.99, std::nullopt},
        {"reaching the limit", Reply(id, observed(14)), 1, std::nullopt, std::nullopt},
        {"already 15 s old", Reply(id, observed(15)), 0, std::nullopt, std::nullopt},
        {"negative elapsed counts as none", Reply(id, observed(10)), -3, 10, std::nullopt},
        {"endless elapsed", Reply(id, observed(10)), inf, std::nullopt, std::nullopt},
        {"negative age", Reply(id, observed(-0.1)), 0, std::nullopt, std::nullopt},
        {"infinite age", Reply(id, observed(inf)), 0, std::nullopt, std::nullopt},
        {"age not a number", Reply(id, observed(nan)), 0, std::nullopt, std::nullopt},
        {"another request's id", Reply(Uuid::random(), observed(1)), 0, std::nullopt, std::nullopt},
        {"version 2", Reply(2, id, observed(1)), 0, std::nullopt, std::nullopt},
        {"version 0", Reply(0, id, observed(1)), 0, std::nullopt, std::nullopt},
        {"no reply", std::nullopt, 0, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = ConnectionStatusClient::checkedReply(c.reply, id, c.elapsed);
        // ASSERT, because the lines below dereference both optionals. A mismatch ends the whole
        // test, so later rows do not run.
        ASSERT_EQ(got.has_value(), c.age.has_value());
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->age, *c.age);
        ASSERT_EQ(got->universalAge.has_value(), c.universalAge.has_value());
        if (c.universalAge) {
            EXPECT_DOUBLE_EQ(*got->universalAge, *c.universalAge);
        }
        // Everything else arrives as the Mac sent it.
        auto rest = *got;
        // Reading c.reply is valid here because the rows that expect an age all hold a reply.
        rest.age = c.reply->observation.age;
        rest.universalAge = c.reply->observation.universalAge;
        EXPECT_EQ(rest, c.reply->observation);
    }
}

}  // namespace
}  // namespace zd::shared::testing
