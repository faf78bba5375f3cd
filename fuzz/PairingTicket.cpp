// fuzz-deps: zd_shared
// An imported pairing file: whatever decodes must re-encode to an equal ticket.
#include <cstdlib>
#include <string_view>

#include "Shared/Exchange/PairingTicket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto now = zd::Date::fromReference(790000000);
    try {
        const auto ticket = PairingTicket::decode(input, now);
        if (!(PairingTicket::decode(ticket.encoded(), now) == ticket)) std::abort();
    } catch (const PairingExchangeError&) {
    }
    return 0;
}
