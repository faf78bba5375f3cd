// fuzz-deps: zd_controller_app
// Arbitrary bytes as the update feed: refused only with the updater's "feed unreadable"; an accepted
// feed has normalised builds, bounded lengths, and offers either its newest newer build or none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ZendriftController/App/Update/UpdateFailure.hpp"
#include "ZendriftController/App/Update/UpdateFeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::controller::update;
    try {
        const auto feed = UpdateFeed::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& item : feed.items) {
            if (normalizedBuild(item.build) != item.build) __builtin_trap();
            if (item.length == 0 || item.length > UpdateFeed::maximumArchiveBytes) __builtin_trap();
        }
        try {
            const auto& newest = feed.newest("0");
            if (!buildIsNewer(newest.build, "0")) __builtin_trap();
        } catch (const UpdateFailure& e) {
            if (e.code() != code::noUpdate) __builtin_trap();
        }
    } catch (const UpdateFailure& e) {
        if (e.code() != code::feedUnreadable) __builtin_trap();
    }
    return 0;
}
