// fuzz-deps: zd_shared
// The controller's handoff status file.
#include <cstdlib>
#include <string_view>

#include "Shared/Handoff/HandoffRecords.hpp"

// An input that is refused gives no record and ends quietly; a decoded record must come back equal
// from its own compact JSON, and a refused re-read counts as unequal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::shared;
    const auto record =
        HandoffStore::decode<HandoffControllerStatus>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (record && !(HandoffStore::decode<HandoffControllerStatus>(zd::json::dumpCompact(record->toJson())) == record))
        std::abort();
    return 0;
}
