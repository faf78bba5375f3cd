/*
 * Extracts the bound device identifier from a job property list, given as text or as a file. Every
 * kind of failure collapses to an empty result, so callers cannot tell an unreadable job from one
 * without a binding.
 */
#include "Shared/Links/USBBinding.hpp"

#include "Shared/Links/USBMux.hpp"
#include "Support/PropertyList.hpp"
#include "Support/SafeFile.hpp"

namespace zd::shared::USBBinding {

std::optional<std::string> fromJob(std::string_view propertyList) {
    PropertyList job;
    try {
        job = PropertyList::fromXml(propertyList);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!job.isDictionary()) return std::nullopt;
    void* arguments = plist_read::member(job.get(), "ProgramArguments");
    if (!plist_read::isArray(arguments)) return std::nullopt;
    const auto count = plist_read::arraySize(arguments);
    // Checking that all arguments are texts first lets the search below dereference the value
    // after "--udid" without a test of its own.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!plist_read::string(plist_read::arrayItem(arguments, i))) return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (plist_read::string(plist_read::arrayItem(arguments, i)) != "--udid") continue;
        if (i + 1 == count) return std::nullopt;
        const auto value = *plist_read::string(plist_read::arrayItem(arguments, i + 1));
        // An invalid value ends the search, even if a later "--udid" carries a valid one.
        if (!USBMux::validID(value)) return std::nullopt;
        return USBMux::normalized(value);
    }
    return std::nullopt;
}

std::optional<std::string> read(const std::filesystem::path& jobFile) {
    try {
        return fromJob(files::readFile(jobFile, maximumJobBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zd::shared::USBBinding
