#include "ControllerCore/Model/Configuration.hpp"

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/NativeReply.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

bool Configuration::isValid() const {
    if (demo) return true;
    if (!Uuid::isValid(deviceID)) return false;
    if (deviceName.empty()) return false;
    if (virtualDisplayID != builtinVirtualDisplay) return false;
    try {
        VirtualSizing::pixels(aspectWidth, aspectHeight);
    } catch (const ControllerFailure&) {
        return false;
    }
    return true;
}

Configuration Configuration::fromJson(const Json& j) {
    Configuration c;
    c.demo = json::req<bool>(j, "demo");
    c.deviceID = json::req<std::string>(j, "deviceID");
    c.deviceName = json::req<std::string>(j, "deviceName");
    c.virtualDisplayID = json::req<std::string>(j, "virtualDisplayID");
    c.aspectWidth = json::req<std::int64_t>(j, "aspectWidth");
    c.aspectHeight = json::req<std::int64_t>(j, "aspectHeight");
    c.restoreOnWake = json::req<bool>(j, "restoreOnWake");
    c.maintainConnection = json::opt<bool>(j, "maintainConnection");
    c.spareDisplayEnabled = json::opt<bool>(j, "spareDisplayEnabled");
    c.setupComplete = json::req<bool>(j, "setupComplete");
    return c;
}

Json Configuration::toJson() const {
    Json o = Json::object();
    json::put(o, "demo", demo);
    json::put(o, "deviceID", deviceID);
    json::put(o, "deviceName", deviceName);
    json::put(o, "virtualDisplayID", virtualDisplayID);
    json::put(o, "aspectWidth", aspectWidth);
    json::put(o, "aspectHeight", aspectHeight);
    json::put(o, "restoreOnWake", restoreOnWake);
    json::put(o, "maintainConnection", maintainConnection);
    json::put(o, "spareDisplayEnabled", spareDisplayEnabled);
    json::put(o, "setupComplete", setupComplete);
    return o;
}

}  // namespace zd::core
