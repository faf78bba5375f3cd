#pragma once

// A bundle tree for the video service's requests to the controller: its control tool is a shell
// script that records its arguments and process id and prints the canned reply (or misbehaves as
// told: "sleep", "hang" for longer than any test waits, "ignore" a termination request, leave an
// "orphan", print a "long" reply).

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tests/Fixtures/PrivateFolder.hpp"

namespace zd::testing {

// A bundle tree whose control tool prints a canned reply (or misbehaves as told) and records its
// arguments and process id.
class ScriptedTool {
public:
    ScriptedTool() {
        const auto contents = folder_.path() / "Orvo 助手.app" / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        std::filesystem::create_directories(contents / "Resources" / "ConnectionServices");
        helper_ = contents / "Resources" / "ConnectionServices" / "zendrift-video";
        tool_ = contents / "MacOS" / "zendriftctl";
        std::ofstream(tool_) << "#!/bin/sh\n"
                                "d='"
                             << folder_.path().string()
                             << "'\n"
                                "echo $$ > \"$d/pid\"\n"
                                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                                "case \"$(cat \"$d/mode\" 2>/dev/null)\" in\n"
                                "  sleep) sleep 30 ;;\n"
                                "  hang) sleep 600 ;;\n"
                                "  ignore) trap '' TERM; sleep 30; sleep 30 ;;\n"
                                "  orphan) sleep 30 & exit 0 ;;\n"
                                "  long) printf '{\"a\":\"'; head -c 270000 /dev/zero | tr '\\0' x; printf '\"}' ;;\n"
                                "  *) cat \"$d/reply\" ;;\n"
                                "esac\n";
        std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
        reply("{}");
    }

    const std::filesystem::path& helper() const { return helper_; }
    const std::filesystem::path& tool() const { return tool_; }
    void reply(const std::string& text) const { std::ofstream(folder_.path() / "reply") << text; }
    void mode(const std::string& m) const { std::ofstream(folder_.path() / "mode") << m; }
    bool ran() const { return std::filesystem::exists(folder_.path() / "args"); }
    std::vector<std::string> arguments() const {
        std::ifstream in(folder_.path() / "args");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    pid_t pid() const {
        std::ifstream in(folder_.path() / "pid");
        pid_t p = -1;
        in >> p;
        return p;
    }

private:
    PrivateFolder folder_{"zd-sidecar-tool"};
    std::filesystem::path helper_, tool_;
};

}  // namespace zd::testing
