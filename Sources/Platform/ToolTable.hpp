#pragma once

// The system tools the controller runs are named by their usual absolute paths; this table maps
// each to the program that does the job on this machine: the real tool where Linux has one, or a
// small shim in the bundle that prints what the caller parses.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zd::tools {

inline constexpr std::string_view systemProfiler = "/usr/sbin/system_profiler";
inline constexpr std::string_view netcat = "/usr/bin/nc";
// Starts an application bundle ("-g": in the background) and returns at once.
inline constexpr std::string_view applicationOpener = "/usr/bin/open";
// "sleepnow" puts the machine to sleep.
inline constexpr std::string_view powerManager = "/usr/bin/pmset";
// "--getblockall" reports the firewall's block-all setting.
inline constexpr std::string_view firewall = "/usr/libexec/ApplicationFirewall/socketfilterfw";
// "-a -r -c IOUSBHostDevice" lists the USB devices as a property list.
inline constexpr std::string_view registry = "/usr/sbin/ioreg";
// "print system/<label>" lists a system job: "state = running" and a "pid = " line while it runs.
inline constexpr std::string_view jobService = "/bin/launchctl";
// "-e <script> <args…>" runs the service-management script with administrator rights.
inline constexpr std::string_view administratorScriptRunner = "/usr/bin/osascript";
// "status" reports "FileVault is On." or "FileVault is Off." for the start-up disk.
inline constexpr std::string_view diskEncryption = "/usr/bin/fdesetup";
// "--get LocalHostName" prints the machine's name on the local network, without ".local".
inline constexpr std::string_view systemConfiguration = "/usr/sbin/scutil";

// The program to run for a logical path; a path the table does not know is returned unchanged.
std::filesystem::path resolve(std::string_view logicalPath);
std::filesystem::path resolve(std::string_view logicalPath, const std::optional<std::filesystem::path>& bundle);

}  // namespace zd::tools
