/*
 * Builds the listener configuration that the relay and handoff services share, and sorts the
 * listener set's events for them by name and fields.
 */
#include "wireless-bridge/Bridge/BridgeService.hpp"

namespace zd::wireless {

using shared::PerDeviceListenerSet;

PerDeviceListenerSet::ListenerConfiguration bridgeListener(shared::net::Port port, std::string bonjourName,
                                                           std::string serviceType) {
    return PerDeviceListenerSet::ListenerConfiguration{.port = port,
                                                       .bonjourName = std::move(bonjourName),
                                                       .serviceType = std::move(serviceType),
                                                       .serviceClass = shared::net::ServiceClass::bestEffort,
                                                       .requiredLocalEndpoint = std::nullopt};
}

bool isLegacyListenerReady(const std::string& name, const Json& fields) {
    // The fields may be another JSON type or lack a kind, so each step is checked before the
    // string is read: a kind of "legacy" passes, a kind of 1 does not.
    if (name != PerDeviceListenerSet::EventName::listenerReady || !fields.is_object() || fields.empty()) return false;
    const auto kind = fields.find("kind");
    return kind != fields.end() && kind->is_string() && kind->get_ref<const std::string&>() == "legacy";
}

bool mayChangeListenerStatus(std::string_view name) {
    using Event = PerDeviceListenerSet::EventName;
    // An event not named here counts as a possible change, so a new one costs at worst a needless
    // status check.
    return name != Event::deviceAdmitted && name != Event::deviceAdmissionRejected && name != Event::seenWriteFailed;
}

}  // namespace zd::wireless
