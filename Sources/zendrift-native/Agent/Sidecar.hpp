#pragma once

// The Sidecar framework through methods looked up by name, the display arrangement and the state
// reply of inspect, layout, connect and disconnect.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zendrift-native/Agent/Agent.hpp"

namespace zd::native {

using SidecarObject = sim::SidecarObject;

SidecarObject sidecarManager(AgentContext& context);
// Calls a method that takes no argument and gives an object; "NATIVE_API_UNAVAILABLE" when the
// target does not offer it.
SidecarObject sidecarObject(AgentContext& context, const SidecarObject& target, std::string_view method);
// As sidecarObject, and the result must be an array ("NATIVE_STATE_UNREADABLE").
std::vector<SidecarObject> sidecarArray(AgentContext& context, const SidecarObject& target, std::string_view method);
bool isPad(AgentContext& context, const SidecarObject& device);
// The device's identifier as an upper-case UUID ("SIDECAR_ID_UNREADABLE").
std::string deviceIdentifier(AgentContext& context, const SidecarObject& device);
bool isConnected(AgentContext& context, const SidecarObject& manager, const std::string& id);
SidecarObject findDevice(AgentContext& context, const SidecarObject& manager, const std::string& id);
// The device's Sidecar display, 0 when it has none.
std::uint32_t padDisplay(AgentContext& context, const SidecarObject& manager, const SidecarObject& device);

Json deviceList(AgentContext& context, const SidecarObject& manager, bool connectedOnly);
Json stateReply(AgentContext& context, const SidecarObject& manager, const std::string& id, bool withSpare);
void arrangeDisplays(AgentContext& context, const SidecarObject& manager, const std::string& id, bool withSpare);
void driveSidecar(AgentContext& context, const SidecarObject& manager, const std::string& id, bool connect);

}  // namespace zd::native
