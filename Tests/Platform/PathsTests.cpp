/*
 * Checks where the user, system and bundle folders lie, and what a process can tell about itself:
 * its arguments, path, number and bundle identifier. Most inputs are environment variables, which
 * ScopedEnv holds for one block at a time, so the blocks decide which value a call sees.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/Paths.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(Paths, UserFoldersFollowTheirXdgVariables) {
    struct Case {
        const char* variable;
        fs::path (*folder)();
        fs::path fallback;
    };
    const Case cases[]{{"XDG_DATA_HOME", userApplicationSupportDirectory, "/home/someone/.local/share"},
                       {"XDG_CONFIG_HOME", userConfigurationDirectory, "/home/someone/.config"}};
    // A fixed home makes the fallback paths the same on every machine.
    ScopedEnv home("HOME", "/home/someone");
    for (const auto& c : cases) {
        {
            ScopedEnv set(c.variable, "/data/home");
            EXPECT_EQ(c.folder(), fs::path("/data/home")) << c.variable;
        }
        // A null pointer stands for an unset variable. Unset, empty and relative values all lead
        // to the fallback under HOME, as a relative path would depend on the working directory.
        for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/data"}) {
            ScopedEnv set(c.variable, unusable);
            EXPECT_EQ(c.folder(), c.fallback) << c.variable;
        }
    }
}

TEST(Paths, SystemFoldersLieUnderTheSystemRoot) {
    {
        // Cleared rather than assumed unset, since the environment the tests run in may define it.
        ScopedEnv root("ZENDRIFT_SYSTEM_ROOT", nullptr);
        EXPECT_EQ(systemApplicationSupportDirectory(), fs::path("/Library/Application Support"));
        EXPECT_EQ(systemJobDirectory(), fs::path("/Library/LaunchDaemons"));
    }
    ScopedEnv root("ZENDRIFT_SYSTEM_ROOT", "/tmp/sys root");
    EXPECT_EQ(systemApplicationSupportDirectory(), fs::path("/tmp/sys root/Library/Application Support"));
    EXPECT_EQ(systemJobDirectory(), fs::path("/tmp/sys root/Library/LaunchDaemons"));
}

TEST(Paths, BundleIsTheAppFolderAboveContents) {
    const fs::path app = "/opt/build/bundle/Orvo 助手.app";
    // The depth below Contents does not matter: a tool in MacOS and one two folders down in
    // Resources both give the same app folder.
    EXPECT_EQ(bundleRootContaining(app / "Contents/MacOS/zendriftctl"), app);
    EXPECT_EQ(bundleRootContaining(app / "Contents/Resources/ConnectionServices/zendrift-video"), app);
    EXPECT_EQ(bundleRootContaining("/usr/bin/zendriftctl"), std::nullopt);
    // Here x.app has no Contents directly below it; in the next case the folder has the extension
    // but no name before it. Neither is a bundle.
    EXPECT_EQ(bundleRootContaining("/opt/x.app/MacOS/tool"), std::nullopt);
    EXPECT_EQ(bundleRootContaining("/opt/.app/Contents/MacOS/tool"), std::nullopt);
    {
        // The variable takes precedence over the program's own location, and the folder it names
        // need not exist.
        ScopedEnv bundle("ZENDRIFT_BUNDLE_ROOT", "/somewhere/Test.app");
        EXPECT_EQ(bundleRoot(), fs::path("/somewhere/Test.app"));
    }
    ScopedEnv bundle("ZENDRIFT_BUNDLE_ROOT", nullptr);
    EXPECT_EQ(bundleRoot(), std::nullopt);  // the test program is not in a bundle
}

TEST(ProcessInfo, ArgumentsAndIdentifier) {
    const auto args = processArguments();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::path(args[0]).filename(), executablePath().filename());
    EXPECT_EQ(processIdentifier(), static_cast<int>(::getpid()));
    // A forked child has a number of its own, though the parent's was already known.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, because a failed expectation in it would not
    // reach the parent. _exit skips the exit handlers and buffered output it inherited.
    if (child == 0) ::_exit(processIdentifier() == static_cast<int>(::getpid()) ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessInfo, BundleIdentifierComesFromInfoPlist) {
    const auto tmp = files::TemporaryDirectory::create("zendrift-test-");
    const fs::path app = tmp.path() / "Orvo 助手.app";
    const auto contents = files::ensureDirectory(app / "Contents");
    ScopedEnv bundle("ZENDRIFT_BUNDLE_ROOT", app.c_str());
    EXPECT_EQ(bundleIdentifier(), std::nullopt);  // no Info.plist yet

    contents.writeAtomic("Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>studio.halvek.orvo.designpreview</string>
</dict></plist>
)");
    EXPECT_EQ(bundleIdentifier(), "studio.halvek.orvo.designpreview");

    // Text that is no plist, a root that is no dictionary and an identifier that is no string all
    // count as no identifier. As a good value was read just before, this also shows that the file
    // is read again on each call.
    for (const char* bad : {"not a plist", "<plist><array/></plist>",
                            "<plist><dict><key>CFBundleIdentifier</key><integer>1</integer></dict></plist>"}) {
        contents.writeAtomic("Info.plist", bad);
        EXPECT_EQ(bundleIdentifier(), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace zd
