// fuzz-deps: zd_controller_core
// Arbitrary bytes as "configuration.json": decoding may refuse them only with a DecodeError, and a
// configuration it accepts is written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControllerCore/Model/Configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::core::Configuration;
    try {
        const auto c = zd::json::decodeText<Configuration>(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)c.isValid();
        if (zd::json::decodeText<Configuration>(zd::json::dumpPretty(c.toJson())) != c) __builtin_trap();
    } catch (const zd::DecodeError&) {
    }
    return 0;
}
