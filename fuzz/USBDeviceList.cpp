// fuzz-deps: zd_controller_model
// Arbitrary output of the USB relay's device listing: the reader yields devices or a DecodeError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Support/Json.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto devices =
            zd::controller::ConnectionSetup::decodeUSBList(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& d : devices) (void)d.label();
    } catch (const zd::DecodeError&) {
    }
    return 0;
}
