/*
 * Converts the simulated USB device tree and the registry tool's scripted answer to and from JSON.
 * Devices nest through `children`, so reading recurses, and a per-thread counter bounds how deep
 * it goes.
 */
#include "SimWorld/Usb.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

namespace {

// How deep the device being read lies; deeper trees are refused before they exhaust the stack.
thread_local std::size_t usbDeviceDepth = 0;

// Raises the depth for one device's read and lowers it again even when a nested device throws, so
// the next read on this thread starts from the right level.
struct UsbNesting {
    UsbNesting() { ++usbDeviceDepth; }
    ~UsbNesting() { --usbDeviceDepth; }
    UsbNesting(const UsbNesting&) = delete;
    UsbNesting& operator=(const UsbNesting&) = delete;
};

}  // namespace

template <class Self, class Field>
void UsbDevice::fields(Self& self, Field&& field) {
    field("name", self.name);
    field("product", self.product);
    field("vendor", self.vendor);
    field("productID", self.productID, json::byDefault(std::uint32_t{0}));
    field("children", self.children, json::byDefault(std::vector<UsbDevice>{}));
}

UsbDevice UsbDevice::fromJson(const Json& j) {
    // A device directly in `devices` is read at depth 0, so 33 levels are accepted and the 34th,
    // at depth 33, is refused.
    if (usbDeviceDepth > maximumDepth) throw DecodeError("children", "USB 设备嵌套过深");
    const UsbNesting nested;
    return json::readRecord<UsbDevice>(j);
}

Json UsbDevice::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void UsbState::fields(Self& self, Field&& field) {
    field("devices", self.devices, json::byDefault(std::vector<UsbDevice>{}));
    field("output", self.output);
    field("exitStatus", self.exitStatus, json::byDefault(std::int32_t{0}));
}

UsbState UsbState::fromJson(const Json& j) {
    return json::readRecord<UsbState>(j);
}
Json UsbState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
