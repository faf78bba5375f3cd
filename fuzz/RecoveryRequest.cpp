// fuzz-deps: zd_native_agent
// Both ends of the recovery socket's exchange: the server's request check and the client's
// reading of the reply line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zendrift-native/Agent/Recovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (zd::native::OVRecoveryRequestIsValid(bytes) && bytes != "repair-record\n") __builtin_trap();
    zd::native::OVRecoveryError error;
    const auto answer = zd::native::OVRecoveryReadReply(bytes, 4242, &error);
    if (answer && (answer->displayID == 0 || answer->width < 1 || answer->height > 65535)) __builtin_trap();
    if (!answer && error.message.empty()) __builtin_trap();
    return 0;
}
