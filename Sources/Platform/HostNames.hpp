#pragma once

// The names this machine goes by: the one people read, and the one it answers to on the local
// network.

#include <optional>
#include <string>
#include <string_view>

namespace zd::platform {

// PRETTY_HOSTNAME of a machine-information file ("/etc/machine-info", shell-style assignments);
// nothing when it is absent or empty.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

// The machine's name for people: PRETTY_HOSTNAME, else the host name, else "Mac".
std::string localizedHostName();
// The same without the fallback: nothing when neither name is there.
std::optional<std::string> hostNameForPeople();

// The first label of the host name; empty when there is none.
std::string shortHostName();

// One DNS label: 1 to 63 ASCII letters, digits and hyphens.
bool isHostLabel(std::string_view text);

}  // namespace zd::platform
