// fuzz-deps: zd_shared
// The exchange's answer as the iPad reads it.
#include <cstdlib>
#include <string_view>

#include "Shared/Exchange/PairingInvitation.hpp"

// A decoded invitation must encode to text that decodes to an equal one; an InvitationError is a
// normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The fixed time makes the same input give the same result on each run.
    const auto now = zd::Date::fromReference(790000000);
    try {
        const auto invitation = PairingInvitation::decode(input, now);
        if (!(PairingInvitation::decode(invitation.encoded(), now) == invitation)) std::abort();
    } catch (const PairingInvitation::InvitationError&) {
    }
    return 0;
}
