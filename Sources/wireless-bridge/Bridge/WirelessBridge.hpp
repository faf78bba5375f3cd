#pragma once

// The program zendrift-wireless: its command line, its start-up, and its end on SIGTERM or SIGINT.

#include <string>
#include <string_view>
#include <vector>

namespace zd::wireless {

inline constexpr std::string_view usageText = "Usage: zendrift-wireless pairing.json\n";
inline constexpr int exitUsage = 2;
inline constexpr int exitConfiguration = 78;
inline constexpr std::string_view queueLabel = "studio.halvek.zendrift.wireless";
// Where the status file is written, off the queue above.
inline constexpr std::string_view statusQueueLabel = "studio.halvek.zendrift.wireless.status";

// `arguments` without the program name. Returns only the exit status of a start that failed;
// after a good start the bridge serves until SIGTERM or SIGINT, then lets go of its connections,
// files and threads in order and ends by that signal.
int runWirelessBridge(const std::vector<std::string>& arguments);

}  // namespace zd::wireless
