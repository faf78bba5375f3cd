// fuzz-deps: zd_shared
// The bytes a usbmuxd client reads: header, body, and the device list or connection result in it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Shared/Links/USBMux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const int fd = ::memfd_create("usbmux-reply", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
        try {
            const auto reply = USBMux::readReply(fd);
            for (const auto& device : USBMux::devices(reply)) {
                if (!USBMux::validID(device.id) || device.deviceID <= 0) __builtin_trap();
                (void)device.label();
                (void)USBDevice::fromJson(device.toJson());
            }
            (void)USBMux::connectSucceeded(reply);
        } catch (const USBMux::MuxError&) {
        } catch (const zd::PropertyListError&) {
        }
    }
    ::close(fd);
    return 0;
}
