// fuzz-deps: zd_controller_app
// Arbitrary stored reminder states and build texts through the menu update reminder: it never
// throws, a title names a normalised build newer than the installed one, and what it stored reads
// back to the same title after a restart.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/App/MenuUpdateReminder.hpp"

namespace {

const std::filesystem::path& reminderFuzzFolder() {
    static const std::filesystem::path folder = [] {
        std::string name = "/tmp/zd-fuzz-reminder-XXXXXX";
        if (!::mkdtemp(name.data())) __builtin_trap();
        return std::filesystem::path(name);
    }();
    return folder;
}

void checkTitle(const zd::controller::MenuUpdateReminder& r) {
    using zd::controller::MenuUpdateReminder;
    const auto title = r.titleVersion();
    if (!title) return;
    const auto open = title->rfind(" (");
    if (open == std::string::npos || title->back() != ')') __builtin_trap();
    const auto build = title->substr(open + 2, title->size() - open - 3);
    if (MenuUpdateReminder::normalizedBuild(build) != build) __builtin_trap();
    if (!MenuUpdateReminder::isNewer(build, r.installedBuild())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::controller::MenuUpdateReminder;
    std::vector<std::string> parts{""};
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    const auto file = reminderFuzzFolder() / "user-defaults.json";
    // The first line is the stored value (JSON), or, when it is none, the whole damaged file.
    try {
        const auto value = zd::json::parse(parts[0]);
        zd::files::writeFileAtomic(file, zd::json::dumpCompact(zd::Json{{std::string(MenuUpdateReminder::defaultsKey), value}}));
    } catch (const zd::DecodeError&) {
        zd::files::writeFileAtomic(file, parts[0]);
    }
    zd::UserDefaults defaults(file);
    const std::string installed = parts.size() > 1 ? parts[1] : "";
    MenuUpdateReminder reminder(defaults, installed);
    checkTitle(reminder);
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const auto& p = parts[i];
        const auto bar = p.find('|');
        const std::string version = bar == std::string::npos ? p : p.substr(0, bar);
        const std::string build = bar == std::string::npos ? p : p.substr(bar + 1);
        switch (p.empty() ? 0 : static_cast<unsigned char>(p[0]) % 3) {
            case 0: reminder.found(version, build); break;
            case 1: reminder.skipped(build); break;
            default: reminder.clearPending();
        }
        checkTitle(reminder);
    }
    MenuUpdateReminder restarted(defaults, installed);
    checkTitle(restarted);
    // Stored texts are UTF-8: a version that is not comes back repaired.
    const auto title = reminder.titleVersion();
    if ((!title || zd::text::isValidUtf8(*title)) && restarted.titleVersion() != title) __builtin_trap();
    return 0;
}
