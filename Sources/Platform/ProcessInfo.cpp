#include "Platform/ProcessInfo.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Platform/Paths.hpp"
#include "Support/SafeFile.hpp"

namespace zd {

namespace {
constexpr std::size_t maxArgumentBytes = 4 * 1024 * 1024;
constexpr std::size_t maxInfoPlistBytes = 1024 * 1024;
}  // namespace

std::vector<std::string> processArguments() {
    std::vector<std::string> out;
    std::optional<std::string> raw;
    try {
        // By number: "/proc/self" is a link, which the guarded reader will not follow.
        raw = files::readFileIfExists("/proc/" + std::to_string(::getpid()) + "/cmdline", maxArgumentBytes);
    } catch (const FileError&) {
        return out;
    }
    if (!raw) return out;
    // NUL-terminated arguments, one after another.
    std::size_t start = 0;
    while (start < raw->size()) {
        const std::size_t end = raw->find('\0', start);
        if (end == std::string::npos) {
            out.push_back(raw->substr(start));
            break;
        }
        out.push_back(raw->substr(start, end - start));
        start = end + 1;
    }
    return out;
}

int processIdentifier() {
    return static_cast<int>(::getpid());
}

std::optional<std::string> bundleInfoString(const char* key) {
    const auto root = bundleRoot();
    if (!root) return std::nullopt;
    std::optional<std::string> text;
    try {
        text = files::readFileIfExists(*root / "Contents" / "Info.plist", maxInfoPlistBytes);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (!text || text->empty()) return std::nullopt;

    plist_t parsed = nullptr;
    plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &parsed);
    const std::unique_ptr<void, decltype(&plist_free)> info(parsed, &plist_free);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) return std::nullopt;
    plist_t node = plist_dict_get_item(parsed, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    if (!value) return std::nullopt;
    std::string identifier(value);
    std::free(value);
    return identifier;
}

std::optional<std::string> bundleIdentifier() {
    return bundleInfoString("CFBundleIdentifier");
}

}  // namespace zd
