// fuzz-deps: zd_shared
// The body a redeeming peer sends before anything is issued to it.
#include <cstdlib>
#include <string_view>

#include "Shared/Exchange/PairingRedemptionRequest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto request = PairingRedemptionRequest::decode(input);
        // What one side accepts, the other accepts too.
        if (!(PairingRedemptionRequest::decode(request.encoded()) == request)) std::abort();
    } catch (const PairingRedemptionRequest::Failure&) {
    }
    return 0;
}
