// The desktop's own settings for a system settings page: which program each desktop has for the
// Displays and the Sharing pane, found on the search path, and its start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Workspace.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::platform {
namespace {

constexpr const char* displays = "x-apple.systempreferences:com.apple.Displays-Settings.extension";
constexpr const char* sharing = "x-apple.systempreferences:com.apple.Sharing-Settings.extension";

class DesktopSettings : public ::testing::Test {
protected:
    // A program of the folder: a script, executable unless told otherwise.
    std::filesystem::path install(const std::string& name, const std::string& script = "exit 0", bool executable = true) {
        const auto path = folder.path() / "bin" / name;
        std::filesystem::create_directories(path.parent_path());
        files::writeFileAtomic(path, "#!/bin/sh\n" + script + "\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }
    std::string bin() const { return (folder.path() / "bin").string(); }

    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zd-desktop-settings-");
};

TEST_F(DesktopSettings, EachDesktopHasItsProgramForThePaneOnTheSearchPath) {
    install("gnome-control-center");
    install("systemsettings");
    install("krfb");
    install("xfce4-display-settings", "exit 0", false);
    const auto elsewhere = folder.path() / "other";
    std::filesystem::create_directories(elsewhere);
    const std::string path = "relative:" + elsewhere.string() + "::" + bin();

    const struct {
        const char* url;
        const char* desktops;
        std::optional<std::vector<std::string>> program;  // its name, then its arguments
    } cases[] = {
        {displays, "GNOME", std::vector<std::string>{"gnome-control-center", "display"}},
        {sharing, "ubuntu:GNOME", std::vector<std::string>{"gnome-control-center", "sharing"}},
        {displays, "kde", std::vector<std::string>{"systemsettings", "kcm_kscreen"}},
        {sharing, "KDE", std::vector<std::string>{"krfb"}},
        // The first desktop named that has one.
        {displays, "XFCE:KDE:GNOME", std::vector<std::string>{"systemsettings", "kcm_kscreen"}},
        // XFCE's display settings are there but not executable; XFCE has no sharing page.
        {displays, "XFCE", std::nullopt},
        {sharing, "XFCE", std::nullopt},
        {displays, "", std::nullopt},
        {displays, "Openbox", std::nullopt},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility", "GNOME", std::nullopt},
        {"https://example.invalid/help", "GNOME", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = desktopSettingsProgram(c.url, c.desktops, path);
        std::optional<std::vector<std::string>> seen;
        if (found) {
            seen = std::vector<std::string>{found->program.filename().string()};
            seen->insert(seen->end(), found->arguments.begin(), found->arguments.end());
            EXPECT_EQ(found->program.parent_path(), bin()) << c.desktops;
        }
        EXPECT_EQ(seen, c.program) << c.url << " on " << c.desktops;
    }
    // Only absolute folders are searched: never the current one.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    EXPECT_EQ(desktopSettingsProgram(displays, "GNOME", "bin"), std::nullopt);
    std::filesystem::current_path(before);
}

TEST_F(DesktopSettings, TheProgramStartsOnThePage) {
    const auto record = folder.path() / "arguments";
    install("gnome-control-center", "echo \"$@\" > '" + record.string() + "'");
    asio::io_context io;
    {
        zd::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
        zd::testing::ScopedEnv path("PATH", bin().c_str());
        // Nothing is started without an executor to reap it.
        EXPECT_EQ(openDesktopSettings(sharing, {}), std::nullopt);
        EXPECT_EQ(openDesktopSettings(sharing, io.get_executor()), folder.path() / "bin" / "gnome-control-center");
    }
    EXPECT_TRUE(zd::testing::waitUntil(io, [&] { return files::readFileIfExists(record, 100).value_or("").ends_with("\n"); }));
    EXPECT_EQ(files::readFileIfExists(record, 100).value_or(""), "sharing\n");
    // A desktop without one for the page starts nothing.
    zd::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "Openbox");
    EXPECT_EQ(openDesktopSettings(displays, io.get_executor()), std::nullopt);
}

}  // namespace
}  // namespace zd::platform
