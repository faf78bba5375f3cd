// fuzz-deps: zd_controller_core
// A request file is written by another program: its body may be anything. Decoding and validation
// may refuse it, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControllerCore/Storage/ControlRecords.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::core;
    try {
        const auto request =
            zd::json::decodeText<ControlRequest>(std::string_view(reinterpret_cast<const char*>(data), size));
        (void)zd::json::dumpPretty(request.toJson());
        (void)ControlSpool::fileName(request.id);
        try {
            request.validate(request.createdAt);
        } catch (const ControllerFailure&) {
        }
    } catch (const zd::DecodeError&) {
    }
    return 0;
}
