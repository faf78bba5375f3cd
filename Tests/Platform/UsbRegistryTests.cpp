/*
 * Builds an imitation of the kernel's USB device folder in a temporary directory, reads it with
 * usb::fromSysfs and checks the resulting tree of hubs and devices. The second test passes such a
 * tree through usb::registryXml and parses the XML back, so it checks keys and values rather than
 * exact text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/UsbRegistry.hpp"
#include "Support/PropertyList.hpp"
#include "Support/SafeFile.hpp"

namespace zd::platform {
namespace {

namespace fs = std::filesystem;

class FakeSysfs : public ::testing::Test {
protected:
    // A device folder with the attributes the kernel gives it.
    void add(const std::string& name, const char* vendor, const char* product = nullptr) {
        const auto d = root / name;
        fs::create_directories(d);
        // Attributes end in a newline as in the real sysfs, so the reader has to strip it before
        // parsing the number or comparing a name.
        files::writeFileAtomic(d / "idVendor", std::string(vendor) + "\n");
        files::writeFileAtomic(d / "idProduct", "12a8\n");
        // Without a product the file is absent rather than empty, which leads to the substitute
        // name "USB Device".
        if (product) files::writeFileAtomic(d / "product", std::string(product) + "\n");
    }
    files::TemporaryDirectory tmp = files::TemporaryDirectory::create("zd-sysfs-");
    // Initialised from tmp, so it must stay declared after it. The folder itself appears with the
    // first add.
    fs::path root = tmp.path() / "devices";
};

TEST_F(FakeSysfs, HubsHoldTheirDevicesInPortOrder) {
    add("usb1", "1d6b", "xHCI Host Controller");
    add("usb2", "1d6b", "xHCI Host Controller");
    // As text "1-10" sorts before "1-2", yet the hub on port 2 is expected first: ports are
    // compared as numbers.
    add("1-10", "046d", "Receiver");
    add("1-2", "1a40", "USB 2.0 Hub");
    add("1-2.4", "05ac", "iPad");
    add("1-2.1", "0bda");
    fs::create_directories(root / "1-2:1.0");  // an interface, not a device
    add("3-1", "05ac", "Orphan");               // its bus's root hub is not listed

    const auto tree = usb::fromSysfs(root);
    // The three roots are usb1, usb2 and 3-1, which moves to the top level for want of a parent.
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[0].name, "xHCI Host Controller");
    ASSERT_EQ(tree[0].children.size(), 2u);
    const auto& hub = tree[0].children[0];
    EXPECT_EQ(hub.product, "USB 2.0 Hub");
    EXPECT_EQ(hub.vendor, 0x1a40u);
    ASSERT_EQ(hub.children.size(), 2u);
    EXPECT_EQ(hub.children[0].name, "USB Device");  // no product name
    EXPECT_EQ(hub.children[0].product, std::nullopt);
    EXPECT_EQ(hub.children[1].product, "iPad");
    // 1452 is 0x05ac, so the attribute was read as hexadecimal.
    EXPECT_EQ(hub.children[1].vendor, 1452u);
    EXPECT_EQ(hub.children[1].productID, 0x12a8u);
    EXPECT_EQ(tree[0].children[1].product, "Receiver");
    EXPECT_TRUE(tree[1].children.empty());
    EXPECT_EQ(tree[2].product, "Orphan");

    EXPECT_TRUE(usb::fromSysfs(tmp.path() / "missing").empty());
}

TEST_F(FakeSysfs, TheListIsAnXmlPropertyListOfEntries) {
    add("usb1", "1d6b", "Root");
    add("1-1", "05ac", "iPad");
    const auto list = PropertyList::fromXml(usb::registryXml(usb::fromSysfs(root)));
    ASSERT_TRUE(plist_read::isArray(list.get()));
    void* rootHub = plist_read::arrayItem(list.get(), 0);
    EXPECT_EQ(plist_read::string(plist_read::member(rootHub, "IORegistryEntryName")), "Root");
    void* children = plist_read::member(rootHub, "IORegistryEntryChildren");
    ASSERT_EQ(plist_read::arraySize(children), 1u);
    void* ipad = plist_read::arrayItem(children, 0);
    EXPECT_EQ(plist_read::string(plist_read::member(ipad, "USB Product Name")), "iPad");
    EXPECT_EQ(plist_read::integer(plist_read::member(ipad, "idVendor")), 1452);
}

}  // namespace
}  // namespace zd::platform
