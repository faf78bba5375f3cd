// fuzz-deps: zd_controller_core
// Arbitrary agent output: the reply parser and both consistency checks may refuse it only with a
// ControllerFailure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControllerCore/Model/NativeReply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::core::ControllerFailure;
    using zd::core::NativeReply;
    try {
        const auto reply = NativeReply::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        try {
            (void)reply.requireSnapshot(zd::Date{0});
        } catch (const ControllerFailure&) {
        }
        try {
            (void)reply.requireDevices();
        } catch (const ControllerFailure&) {
        }
    } catch (const ControllerFailure&) {
    }
    return 0;
}
