/*
 * Finds a name for this machine, either to show to people or as a short network name. The name for
 * people is the pretty name from machine-info if it is usable, then the system's host name, and
 * the localized variant ends in a fixed fallback so that it has text to return. The short name
 * skips machine-info and cuts the system's name at the first dot.
 */
#include "Platform/HostNames.hpp"

#include <limits.h>
#include <unistd.h>

#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd::platform {

namespace {

constexpr std::size_t machineInfoLimit = 65536;

std::string hostNameOfSystem() {
    char name[HOST_NAME_MAX + 1] = {};
    // A truncated name may come back without a terminator; the zeroed last byte, kept out of the
    // size, supplies one.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// A shell word: double quotes keep backslash escapes, single quotes nothing.
std::string unquotedShellValue(std::string_view value) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            // Taken as it stands, so an escaped quote does not end the quoted part: "a\"b" gives
            // a"b. A backslash at the very end has nothing to escape and is kept.
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::optional<std::string> found;
    for (const auto& line : text::splitLines(machineInfo)) {
        const auto trimmed = text::trimWhiteSpace(line);
        if (!std::string_view(trimmed).starts_with(key)) continue;
        // A later assignment replaces an earlier one, as it would in a shell, even if the later
        // one is empty.
        found = text::trimWhiteSpace(unquotedShellValue(std::string_view(trimmed).substr(key.size())));
    }
    if (!found || found->empty() || !text::isValidUtf8(*found)) return std::nullopt;
    return found;
}

std::string localizedHostName() { return hostNameForPeople().value_or("Mac"); }

std::optional<std::string> hostNameForPeople() {
    std::optional<std::string> info;
    try {
        info = files::readFileIfExists("/etc/machine-info", machineInfoLimit);
    } catch (const std::exception&) {
        // An unreadable machine-info names no host; the answers below take over.
    }
    if (info)
        if (auto pretty = prettyHostName(*info)) return *pretty;
    auto host = hostNameOfSystem();
    if (!host.empty() && text::isValidUtf8(host)) return host;
    return std::nullopt;
}

std::string shortHostName() {
    const auto host = hostNameOfSystem();
    // Without a dot, find gives npos and the whole name is kept; "desk.lan" becomes "desk".
    return host.substr(0, host.find('.'));
}

bool isHostLabel(std::string_view text) {
    // DNS limits a label to 63 bytes.
    if (text.empty() || text.size() > 63) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace zd::platform
