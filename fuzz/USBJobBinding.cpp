// fuzz-deps: zd_shared
// The USB relay's job file as the video service scans it for the bound iPad ("--udid").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Shared/Links/USBBinding.hpp"
#include "Shared/Links/USBMux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const auto binding = USBBinding::fromJob(std::string_view(reinterpret_cast<const char*>(data), size));
    // Whatever the file says, a binding is one normalised identifier.
    if (binding && (!USBMux::validID(*binding) || USBMux::normalized(*binding) != *binding)) __builtin_trap();
    return 0;
}
