/*
 * Resolves the wanted program once, then compares it with the executable link of each live process
 * listed by number in /proc.
 */
#include "Platform/RunningApplications.hpp"

#include <cstdlib>
#include <string_view>

#include "Platform/CodeIdentity.hpp"
#include "Support/ProcessRecord.hpp"

namespace zd::platform::RunningApplications {

namespace fs = std::filesystem;

std::vector<pid_t> running(const fs::path& program) {
    std::error_code ec;
    // A program that does not exist cannot be resolved, so the answer is an empty list.
    const fs::path wanted = fs::canonical(program, ec);
    if (ec) return {};
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        // The whole name must be a number: "1234" passes, "self" and "12x" are skipped.
        if (name.empty() || *end != '\0' || pid <= 0) continue;
        const auto record = readProcessRecord(static_cast<pid_t>(pid));
        if (!record || record->isZombie() || record->pid != pid) continue;
        const auto link = code::executableLink(static_cast<pid_t>(pid));
        // The kernel adds this suffix once the file is unlinked.
        if (!link || std::string_view(*link).ends_with(" (deleted)")) continue;
        if (fs::path(*link) == wanted) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

}  // namespace zd::platform::RunningApplications
