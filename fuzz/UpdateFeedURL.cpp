// fuzz-deps: zd_controller_core
// Arbitrary text as the update feed's address: the URL parser never crashes, its parts put
// together give back exactly the text, and plain HTTP is accepted only for a 192.168 host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ControllerCore/Readiness/UpdatePolicy.hpp"
#include "Support/Url.hpp"

namespace {
std::string joined(const zd::Url& u) {
    std::string s;
    if (!u.scheme.empty()) s += u.scheme + ":";
    if (u.host) {
        s += "//";
        if (u.userInfo) s += *u.userInfo + "@";
        s += *u.host;
        if (u.port) s += ":" + *u.port;
    }
    s += u.path;
    if (u.query) s += "?" + *u.query;
    if (u.fragment) s += "#" + *u.fragment;
    return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace up = zd::core::UpdatePolicy;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto url = zd::Url::parse(text);
    if (url && joined(*url) != text) __builtin_trap();

    const auto plain = up::availability(false, std::string(up::productionBundleIdentifier), text, true);
    if (plain.isAvailable()) {
        if (!url || !url->host || url->host->empty()) __builtin_trap();
        const bool https = url->scheme.size() == 5 && (url->scheme[4] == 's' || url->scheme[4] == 'S');
        if (!https && !url->host->starts_with("192.168.")) __builtin_trap();
    }
    if (up::availability(false, std::string(up::productionBundleIdentifier), text, false).isAvailable() &&
        !plain.isAvailable())
        __builtin_trap();
    return 0;
}
