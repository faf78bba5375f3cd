// fuzz-deps: zd_controller_core
// Arbitrary bytes as "setup-draft.json": refused only with a DecodeError or SetupDraftError; an
// accepted draft survives writing and reading, and restoring it over either configuration works.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ControllerCore/Storage/SetupDraft.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::core::SetupDraft;
    try {
        const auto d = zd::json::decodeText<SetupDraft>(std::string_view(reinterpret_cast<const char*>(data), size));
        if (zd::json::decodeText<SetupDraft>(zd::json::dumpPretty(d.toJson())) != d) __builtin_trap();
        if (d.restored(d.baseline) != d) __builtin_trap();
        if (d.restored(d.configuration).readHints != d.readHints) __builtin_trap();
        (void)SetupDraft::uniqueCandidate({{d.configuration.deviceID, d.configuration.deviceName}}, "");
    } catch (const zd::DecodeError&) {
    } catch (const zd::core::SetupDraftError&) {
    }
    return 0;
}
