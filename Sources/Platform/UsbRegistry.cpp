/*
 * Builds a tree of USB devices from the kernel's flat device folder and turns such a tree into an
 * XML property list. The folder names alone give the structure: they are filtered, sorted by port
 * path and grouped under their parents, and then the tree is built recursively from the roots
 * while each device's attribute files are read. The XML step works on any device list, so it does
 * not depend on where the tree came from.
 */
#include "Platform/UsbRegistry.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "Support/PropertyList.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::platform::usb {

namespace fs = std::filesystem;

namespace {

// A missing, unreadable or blank file gives no value, so one bad attribute never stops the
// listing.
std::optional<std::string> attribute(const fs::path& device, const char* name) {
    try {
        auto value = files::readFileIfExists(device / name, 4096);
        if (!value) return std::nullopt;
        auto trimmed = text::trimWhiteSpace(text::lossyUtf8(*value));
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The whole text must be hexadecimal and fit in 16 bits: "1d6b" gives 7531, while "1d6b x",
// "12345" or a missing file gives 0.
std::uint32_t hexAttribute(const fs::path& device, const char* name) {
    const auto value = attribute(device, name);
    if (!value) return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(value->c_str(), &end, 16);
    return end && *end == '\0' && n <= 0xFFFF ? static_cast<std::uint32_t>(n) : 0;
}

// "usb1" is bus 1's root hub; "1-2" sits on its port 2; "1-2.3" on port 3 of the hub at "1-2".
// Interfaces ("1-2:1.0") are not devices.
std::optional<std::string> parentOf(const std::string& name) {
    // The empty string means a device without a parent, unlike nullopt, which means the name is no
    // device at all.
    if (name.rfind("usb", 0) == 0) return std::string();
    const auto dash = name.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    // Cutting at the last dot removes one tier: "1-2.3.4" gives "1-2.3". Without a dot the parent
    // is the root hub, so "1-2" gives "usb1".
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > dash) return name.substr(0, dot);
    return "usb" + name.substr(0, dash);
}

// Bus, then port after port: "usb1" before "1-2" before "1-2.4" before "1-10".
std::vector<unsigned long> portPath(const std::string& name) {
    std::vector<unsigned long> path;
    std::size_t i = name.rfind("usb", 0) == 0 ? 3 : 0;
    while (i < name.size()) {
        char* end = nullptr;
        path.push_back(std::strtoul(name.c_str() + i, &end, 10));
        // The extra 1 steps over the "-" or "." and moves the loop forward even where no digits
        // were read. "1-2.4" gives {1, 2, 4}, which sorts before {1, 10} because numbers are
        // compared, not text.
        i = static_cast<std::size_t>(end - name.c_str()) + 1;
    }
    return path;
}

bool portOrder(const std::string& a, const std::string& b) { return portPath(a) < portPath(b); }

// The parent must be an array node. Attaching a node hands it to its container, so nothing is
// freed here.
void addNode(plist_t parent, const sim::UsbDevice& device) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "IORegistryEntryName", plist_new_string(device.name.c_str()));
    if (device.product) plist_dict_set_item(entry, "USB Product Name", plist_new_string(device.product->c_str()));
    plist_dict_set_item(entry, "idVendor", plist_new_uint(device.vendor));
    plist_dict_set_item(entry, "idProduct", plist_new_uint(device.productID));
    if (!device.children.empty()) {
        plist_t children = plist_new_array();
        for (const auto& child : device.children) addNode(children, child);
        plist_dict_set_item(entry, "IORegistryEntryChildren", children);
    }
    plist_array_append_item(parent, entry);
}

}  // namespace

std::vector<sim::UsbDevice> fromSysfs(const fs::path& devices) {
    std::error_code error;
    std::vector<std::string> names;
    // An error ends the loop without throwing, and the names gathered so far are kept.
    for (fs::directory_iterator it(devices, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename().string();
        if (name.find(':') == std::string::npos && parentOf(name)) names.push_back(name);
    }
    // Sorting comes before grouping, so that the child lists and the roots both inherit port
    // order.
    std::sort(names.begin(), names.end(), portOrder);
    std::map<std::string, std::vector<std::string>> childrenOf;  // in port order
    // The filter above kept only names for which parentOf has a value, so it can be dereferenced
    // here and below.
    for (const auto& name : names) childrenOf[*parentOf(name)].push_back(name);

    // USB allows seven tiers, so the recursion stays shallow.
    const std::function<sim::UsbDevice(const std::string&)> build = [&](const std::string& name) {
        const auto folder = devices / name;
        sim::UsbDevice d;
        d.product = attribute(folder, "product");
        d.name = d.product.value_or("USB Device");
        d.vendor = hexAttribute(folder, "idVendor");
        d.productID = hexAttribute(folder, "idProduct");
        if (auto it = childrenOf.find(name); it != childrenOf.end())
            for (const auto& child : it->second) d.children.push_back(build(child));
        return d;
    };
    std::vector<sim::UsbDevice> roots;
    for (const auto& name : names) {
        const auto parent = *parentOf(name);
        // A device whose parent was not listed becomes a root itself, so it is not lost from the
        // result.
        if (parent.empty() || std::find(names.begin(), names.end(), parent) == names.end())
            roots.push_back(build(name));
    }
    return roots;
}

std::string registryXml(const std::vector<sim::UsbDevice>& devices) {
    PropertyList list(plist_new_array());
    for (const auto& device : devices) addNode(list.get(), device);
    return list.toXml();
}

}  // namespace zd::platform::usb
