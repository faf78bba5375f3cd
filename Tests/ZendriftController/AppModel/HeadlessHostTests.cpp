/*
 * Starts the headless controller as a child process on a prepared configuration file, reads the
 * JSON line it prints at start and ends it with SIGTERM. Each case pairs the file's contents and
 * an optional --demo argument with the backend, read issue and setup state expected in that line.
 * In all cases the host must exit with status 0 and leave the file as it was.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"

namespace zd::controller::testing {
namespace {

// The name also becomes the test's suffix, so it must be unique and stay within letters and
// digits.
struct HostCase {
    const char* name;
    std::optional<std::string> file;  // the bytes of "configuration.json"
    bool demoArgument;
    const char* backend;
    bool readIssue;
    bool showSetup;
};

std::string configurationBytes(core::Configuration c) {
    return json::dumpPretty(c.toJson());
}

class HeadlessHost : public AppModelTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(HeadlessHost, StartsFromItsConfigurationAndEndsCleanlyOnTermination) {
    const auto& c = GetParam();
    // Without a value no file is written, which is how the missing case differs from the corrupt
    // one.
    if (c.file) writeRaw("configuration.json", *c.file);
    std::vector<std::string> args;
    if (c.demoArgument) args.push_back("--demo");
    zd::testing::Program host(ZD_HEADLESS_CONTROLLER, args,
                              {{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "system").string()},
                               {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    const auto first = host.readLines(1);
    ASSERT_NE(first.find('\n'), std::string::npos) << first;
    const auto started = json::parse(first.substr(0, first.find('\n')));
    EXPECT_EQ(started.at("event"), "started");
    EXPECT_EQ(started.at("backend"), c.backend);
    // A corrupt file gives a text here; an absent one asks for setup but doesn't count as a read
    // issue.
    EXPECT_EQ(!started.at("readIssue").get<std::string>().empty(), c.readIssue);
    EXPECT_EQ(started.at("showSetup"), c.showSetup);
    EXPECT_EQ(started.at("automaticSuspended"), true);
    EXPECT_EQ(started.at("notice"), c.readIssue ? Setup::readIssueText : AppModel::awaitingIPadText);
    const auto configuration = core::Configuration::fromJson(started.at("configuration"));
    // Holds even for the case saved with display-7: the host falls back to builtin and shows the
    // setup.
    EXPECT_EQ(configuration.virtualDisplayID, "builtin");
    // The demo argument shows in the running configuration but, as the last check proves, isn't
    // saved.
    EXPECT_EQ(configuration.demo, c.demoArgument);

    host.signal(SIGTERM);
    const auto out = host.wait();
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("\"stopped\""), std::string::npos);
    // Both sides are optionals, so the missing case also proves that no file was created.
    EXPECT_EQ(readRaw("configuration.json"), c.file) << "the host never rewrites the configuration";
}

INSTANTIATE_TEST_SUITE_P(
    Files, HeadlessHost,
    ::testing::Values(HostCase{"good", configurationBytes(realConfiguration()), false, "native", false, false},
                      HostCase{"corrupt", std::string("{\"demo\": tr"), false, "native", true, true},
                      HostCase{"missing", std::nullopt, false, "native", false, true},
                      HostCase{"otherDisplay",
                               [] {
                                   auto c = realConfiguration();
                                   c.virtualDisplayID = "display-7";
                                   return configurationBytes(c);
                               }(),
                               false, "native", false, true},
                      HostCase{"demo", configurationBytes(realConfiguration()), true, "demo", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zd::controller::testing
