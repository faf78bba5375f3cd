/*
 * Checks how a display name is taken from machine information text, which strings count as a
 * single DNS label, and that the scutil shim prints such a label. The last test runs the shim as a
 * child process, so it must already be in ZD_BUNDLE_TOOLS_DIR.
 */
#include <gtest/gtest.h>

#include "Platform/HostNames.hpp"
#include "Platform/SystemJobs.hpp"
#include "Support/Text.hpp"

namespace zd::platform {
namespace {

TEST(HostNames, PrettyNameFromMachineInformation) {
    struct Case {
        std::string file;
        std::optional<std::string> name;
    };
    // Quotes and backslash escapes are undone. An empty value counts as no name, just like a
    // missing key.
    const std::vector<Case> cases = {
        {"PRETTY_HOSTNAME=\"Lena's Mac\"\nCHASSIS=desktop\n", "Lena's Mac"},
        {"PRETTY_HOSTNAME='工作室 Mac'\n", "工作室 Mac"},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"PRETTY_HOSTNAME=\"\"\n", std::nullopt},
        {"CHASSIS=laptop\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(prettyHostName(c.file), c.name) << c.file;
    EXPECT_FALSE(localizedHostName().empty());
}

TEST(HostNames, OnlyOneDnsLabelCounts) {
    for (const auto* good : {"mac-mini", "A1", "x"}) EXPECT_TRUE(isHostLabel(good)) << good;
    for (const auto& bad : {std::string(), std::string("mac.local"), std::string("two words"),
                            std::string("LocalHostName: not set"), std::string(64, 'a'), std::string("名字")})
        EXPECT_FALSE(isHostLabel(bad)) << bad;
    // A DNS label holds at most 63 bytes: 63 letters pass, the 64 above do not.
    EXPECT_TRUE(isHostLabel(std::string(63, 'a')));
}

TEST(HostNames, TheLocalHostNameShimPrintsOneLabel) {
    const std::string shim = ZD_BUNDLE_TOOLS_DIR "/scutil";
    const auto run = capture({shim, "--get", "LocalHostName"});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(isHostLabel(text::trimWhiteSpace(run.output))) << run.output;
    EXPECT_EQ(capture({shim, "--get", "ComputerName"}).status, 1);
}

}  // namespace
}  // namespace zd::platform
