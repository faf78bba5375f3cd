#pragma once

// The readers behind the job and disk-encryption shims: what systemd says of a relay job's unit,
// whether the root file system lies on an encrypted device, and the listing the job tool prints.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd::platform {

// "<label>.service": the systemd unit that runs a system job.
std::string systemJobUnit(std::string_view label);

struct UnitState {
    bool active = false;  // ActiveState=active with SubState=running
    long long mainPID = 0;
    friend bool operator==(const UnitState&, const UnitState&) = default;
};
// The "Key=Value" lines of `systemctl show -p ActiveState,SubState,MainPID`; absent when neither
// state line is there (the unit is unknown to systemd, or the output is something else).
std::optional<UnitState> parseUnitState(std::string_view output);

// `lsblk -J -o NAME,TYPE,MOUNTPOINT`: whether the device mounted at "/" lies on a "crypt" device
// (itself or below one in the tree); absent when the output is no such tree or has no root mount.
std::optional<bool> rootOnCryptDevice(std::string_view output);

// The one script text the administrator-rights tool runs: "/bin/bash" on its four arguments
// (script path, action, user name, input), each shell-quoted.
inline constexpr std::string_view administratorScript =
    "on run argv\n"
    "    set commandText to \"/bin/bash \" & quoted form of item 1 of argv & \" \" & quoted form of item 2 of argv & "
    "\" \" & quoted form of item 3 of argv & \" \" & quoted form of item 4 of argv\n"
    "    do shell script commandText with administrator privileges\n"
    "end run";
// What the tool prints when the person dismisses the dialog.
inline constexpr std::string_view administratorCancelledText = "execution error: User canceled. (-128)";
// When the system refuses the rights (an account without them, or authentication failed).
inline constexpr std::string_view administratorRefusedCode = "(-60005)";
inline constexpr std::string_view administratorRefusedText = "execution error: 系统拒绝了授权。 (-60005)";
// When no dialog can be shown: no authentication agent runs, or the authorisation service does not
// answer.
inline constexpr std::string_view administratorUnavailableCode = "(-60007)";
inline constexpr std::string_view administratorUnavailableText =
    "execution error: 无法显示授权对话框：没有身份验证代理或授权服务。 (-60007)";
// When the program that asks for the rights is not installed.
inline constexpr std::string_view administratorMissingCode = "(-60031)";
inline constexpr std::string_view administratorMissingText = "execution error: 找不到 /usr/bin/pkexec。 (-60031)";

// What the job tool prints for a job: its state, and a pid line while it runs.
std::string jobListing(std::string_view domainLabel, bool running, long long pid);

}  // namespace zd::platform

namespace zd::platform {

struct CapturedRun {
    int status = -1;  // exit status; -1 when it could not be run or was ended by a signal
    std::string output;  // standard output only, at most 1 MiB
};
// Runs a program found on PATH to its end, for the shims; standard error goes to ours.
CapturedRun capture(const std::vector<std::string>& arguments);

}  // namespace zd::platform
