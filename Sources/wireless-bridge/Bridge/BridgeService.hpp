#pragma once

// What the bridge's two services (the relays and the handoff channel) share: each keeps a
// listener set whose status the bridge status file reports, built and reported the same way.

#include <string>

#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Support/Json.hpp"

namespace zd::wireless {

// The bridge's revision, as its listener-ready event and its status file give it.
inline constexpr int bridgeRevision = 4;

class ListenerStatusSource {
public:
    virtual ~ListenerStatusSource() = default;
    // On the bridge's queue.
    virtual shared::PerDeviceListenerSet::Status listenerStatus() const = 0;
};

// A listener of the bridge: on every address, best effort, advertised under the name and type.
shared::PerDeviceListenerSet::ListenerConfiguration bridgeListener(shared::net::Port port, std::string bonjourName,
                                                                   std::string serviceType);

// The listener set's ready event of its shared-pairing listener, which each service writes in a
// form of its own; every other event of the set is written as the set gives it.
bool isLegacyListenerReady(const std::string& name, const Json& fields);

}  // namespace zd::wireless
