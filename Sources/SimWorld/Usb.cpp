#include "SimWorld/Usb.hpp"

namespace zd::sim {

namespace {

UsbDevice deviceFromJson(const Json& j, std::size_t depth) {
    if (depth > UsbDevice::maximumDepth) throw DecodeError("children", "USB 设备嵌套过深");
    UsbDevice d;
    d.name = json::req<std::string>(j, "name");
    d.product = json::opt<std::string>(j, "product");
    d.vendor = json::req<std::uint32_t>(j, "vendor");
    d.productID = json::opt<std::uint32_t>(j, "productID").value_or(0);
    if (auto it = j.find("children"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw DecodeError("children", "应为数组");
        for (const auto& child : *it) {
            try {
                d.children.push_back(deviceFromJson(child, depth + 1));
            } catch (const DecodeError& e) {
                throw e.prefixed("children");
            }
        }
    }
    return d;
}

}  // namespace

UsbDevice UsbDevice::fromJson(const Json& j) { return deviceFromJson(j, 0); }

Json UsbDevice::toJson() const {
    Json o = Json::object();
    json::put(o, "name", name);
    json::put(o, "product", product);
    json::put(o, "vendor", vendor);
    json::put(o, "productID", productID);
    Json list = Json::array();
    for (const auto& c : children) list.push_back(c.toJson());
    o["children"] = std::move(list);
    return o;
}

UsbState UsbState::fromJson(const Json& j) {
    UsbState s;
    s.devices = json::opt<std::vector<UsbDevice>>(j, "devices").value_or(std::vector<UsbDevice>{});
    s.output = json::opt<std::string>(j, "output");
    s.exitStatus = json::opt<std::int32_t>(j, "exitStatus").value_or(0);
    return s;
}

Json UsbState::toJson() const {
    Json o = Json::object();
    Json list = Json::array();
    for (const auto& d : devices) list.push_back(d.toJson());
    o["devices"] = std::move(list);
    json::put(o, "output", output);
    json::put(o, "exitStatus", exitStatus);
    return o;
}

}  // namespace zd::sim
