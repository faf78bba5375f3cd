// fuzz-deps: zd_shared
// The video service's iPad connection lease file.
#include <cstdlib>
#include <string_view>

#include "Shared/Handoff/IPadConnectionLease.hpp"

// Only input that decodes to a lease is tested further: its compact JSON is decoded again, and a
// refusal or any difference there aborts the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const auto record =
        HandoffStore::decode<IPadConnectionLease>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (record && !(HandoffStore::decode<IPadConnectionLease>(zd::json::dumpCompact(record->toJson())) == record))
        std::abort();
    return 0;
}
