/*
 * Checks how log output is formed and delivered. eventLine() turns a name, fields and a time into
 * one compact JSON line or into nothing, and writeEvent() then writes no line at all. A
 * LineCapture collects what is written while it exists, from whichever thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "Support/Output.hpp"

namespace zd::output {
namespace {

const Date kTime = Date::fromUnix(1765000000.75);  // 2025-12-06T05:46:40Z, the fraction dropped

TEST(EventLine, SortedCompactWithEventAndTimeReplacingTheirFields) {
    // The fields carry an event and a time of their own, which must lose to the arguments.
    const Json fields = {{"zeta", 1}, {"event", "spoofed"}, {"time", 5}, {"alpha", "a"}, {"service", "video"}};
    const auto line = eventLine("listener_ready", fields, kTime);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              R"({"alpha":"a","event":"listener_ready","service":"video","time":"2025-12-06T05:46:40Z","zeta":1})");
}

TEST(EventLine, EscapesEverySolidusAndStillParses) {
    const auto line = eventLine("path", {{"p", "/a\\/b"}}, kTime);
    ASSERT_TRUE(line);
    // Looks at the raw text, since parsing would hide the escapes. The value must begin right
    // after the four characters of "p": and have a backslash before each solidus.
    EXPECT_EQ(line->find("\"\\/a\\\\\\/b\""), line->find("\"p\":") + 4) << *line;
    EXPECT_EQ(json::parse(*line)["p"], "/a\\/b");
}

TEST(EventLine, NoLineForFieldsThatCannotBeWritten) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity and NaN are found at any of these depths, and fields that are no object are refused
    // as well. A null is fine.
    for (const Json& fields : {Json{{"x", nan}}, Json{{"nested", {{"y", inf}}}}, Json{{"list", Json::array({1.0, -inf})}},
                               Json::array({1, 2}), Json("text")}) {
        EXPECT_FALSE(eventLine("e", fields, kTime)) << fields.dump();
    }
    EXPECT_TRUE(eventLine("e", {{"x", 1.5}, {"n", nullptr}}, kTime));
}

TEST(LineSink, CapturedLinesArriveWholeFromManyThreads) {
    LineCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) writeLine("video line " + std::to_string(t) + "-" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 800u);
    // Each line must start with the prefix, which fails if two threads' texts ran into each other;
    // the count of 4 * 200 = 800 covers lost ones.
    for (const auto& line : lines) EXPECT_EQ(line.rfind("video line ", 0), 0u) << line;
    writeEvent("dropped", {{"x", std::nan("")}});
    EXPECT_EQ(capture.lines().size(), 800u);
}

}  // namespace
}  // namespace zd::output
