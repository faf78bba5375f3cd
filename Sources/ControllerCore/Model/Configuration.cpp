/*
 * Judges whether a configuration can be used and maps it to and from JSON through one shared field
 * list. fromJson does not call isValid itself.
 */
#include "ControllerCore/Model/Configuration.hpp"

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/NativeReply.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

bool Configuration::isValid() const {
    // Tested first, so a demo configuration passes even with no device or a ratio that pixels()
    // would refuse.
    if (demo) return true;
    if (!Uuid::isValid(deviceID)) return false;
    if (deviceName.empty()) return false;
    if (virtualDisplayID != builtinVirtualDisplay) return false;
    try {
        // Called only for its throw: the size it works out is dropped, and a ControllerFailure
        // means the ratio cannot be used.
        VirtualSizing::pixels(aspectWidth, aspectHeight);
    } catch (const ControllerFailure&) {
        return false;
    }
    return true;
}

template <class Self, class Field>
void Configuration::fields(Self& self, Field&& field) {
    field("demo", self.demo);
    field("deviceID", self.deviceID);
    field("deviceName", self.deviceName);
    field("virtualDisplayID", self.virtualDisplayID);
    field("aspectWidth", self.aspectWidth);
    field("aspectHeight", self.aspectHeight);
    field("restoreOnWake", self.restoreOnWake);
    field("maintainConnection", self.maintainConnection);
    field("spareDisplayEnabled", self.spareDisplayEnabled);
    field("setupComplete", self.setupComplete);
}

Configuration Configuration::fromJson(const Json& j) {
    return json::readRecord<Configuration>(j);
}
Json Configuration::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::core
