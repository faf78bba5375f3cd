#include "ControllerCore/Storage/ResponseHousekeeping.hpp"

#include <string>
#include <string_view>

#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

namespace {

// "<UUID>.json", the UUID in either letter case, the extension exactly.
bool isResponseName(std::string_view name) {
    constexpr std::string_view extension = ".json";
    if (name.size() <= extension.size() || !name.ends_with(extension)) return false;
    return Uuid::isValid(name.substr(0, name.size() - extension.size()));
}

}  // namespace

bool ResponseHousekeeping::sweepIfDue(const std::filesystem::path& folder, Date now, double uptime) {
    if (lastSweep_ && uptime >= *lastSweep_ && uptime - *lastSweep_ < interval_) return false;
    // Before any file work, so a folder that cannot be listed waits for the next interval.
    lastSweep_ = uptime;
    try {
        const auto dir = files::Directory::open(folder);
        for (const auto& name : dir.names()) {
            if (!isResponseName(name)) continue;
            try {
                const auto info = dir.entry(name);
                if (!info || info->type != files::EntryInfo::Type::regular) continue;
                if (now.since(info->modified) > maxAgeSeconds) dir.remove(name);
            } catch (const std::exception&) {
                // This entry stays; the next is tried.
            }
        }
    } catch (const std::exception&) {
        // A folder that cannot be listed is swept at the next interval.
    }
    return true;
}

}  // namespace zd::core
