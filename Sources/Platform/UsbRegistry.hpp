#pragma once

// The USB devices of this machine as the I/O registry tool lists them: each device an entry with
// its name, product name, vendor and product numbers, and a hub holding the devices behind it.

#include <filesystem>
#include <string>
#include <vector>

#include "SimWorld/Usb.hpp"

namespace zd::platform::usb {

// The device tree under the kernel's USB device folder: each bus's root hub at the top, every
// device below the hub it is plugged into, in port order. A missing folder is no devices.
std::vector<sim::UsbDevice> fromSysfs(const std::filesystem::path& devices = "/sys/bus/usb/devices");

// The XML property list the registry tool prints for "-a -r -c IOUSBHostDevice": an array of
// entries with "IORegistryEntryName", "USB Product Name" (when known), "idVendor", "idProduct" and
// "IORegistryEntryChildren".
std::string registryXml(const std::vector<sim::UsbDevice>& devices);

}  // namespace zd::platform::usb
