// fuzz-deps: zd_shared
// The Mac-control ownership file as every reader decodes it.
#include <cstdlib>
#include <string_view>

#include "Shared/Handoff/MacControlOwnership.hpp"

// Decodes the input, requires an equal record from its compact JSON, then tries a claim and a
// release using the record's own generation and update time. Refusal by either expected exception
// type is a normal end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const auto record = MacControlOwnershipStore::decode(input);
        if (!(MacControlOwnershipStore::decode(zd::json::dumpCompact(record.toJson())) == record)) std::abort();
        (void)record.claiming(record.generation, record.updatedAt);
        (void)record.releasing(std::nullopt, record.updatedAt);
    } catch (const MacControlOwnership::Failure&) {
    } catch (const zd::DecodeError&) {
    }
    return 0;
}
