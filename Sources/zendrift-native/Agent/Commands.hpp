#pragma once

// The commands of the serving agent and its record.

#include <string>

#include "zendrift-native/Agent/Agent.hpp"

namespace zd::native {

// virtual-serve: replies once the display is set up, then serves until it disappears.
int serveVirtualDisplay(AgentContext& context, const std::string& width, const std::string& height);
Json virtualStatus(AgentContext& context);
Json stopVirtualDisplay(AgentContext& context);
Json recoverVirtualDisplay(AgentContext& context);

}  // namespace zd::native
