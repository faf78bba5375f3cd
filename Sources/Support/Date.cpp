/*
 * Reads the system's wall clock and formats dates as UTC text, going through Unix seconds in both
 * cases.
 */
#include "Support/Date.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace zd {

Date Date::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromUnix(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

std::string Date::iso8601(int fractionalDigits) const {
    const double u = unix();
    if (!std::isfinite(u)) return "";
    // Floor keeps the fraction non-negative before 1970 too: -0.25 splits into -1 and 0.75.
    double whole = std::floor(u);
    double fraction = u - whole;
    if (fractionalDigits > 9) fractionalDigits = 9;
    long long scale = 1;
    for (int i = 0; i < fractionalDigits; ++i) scale *= 10;
    // Digits are cut off, not rounded: 0.9996 with three digits gives 999.
    long long frac = fractionalDigits > 0 ? static_cast<long long>(std::floor(fraction * static_cast<double>(scale))) : 0;
    // Carries a fraction that reaches a full second, which would otherwise need one digit too
    // many.
    if (frac >= scale) {
        frac = 0;
        whole += 1;
    }
    const auto t = static_cast<time_t>(whole);
    tm parts{};
    gmtime_r(&t, &parts);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                          parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (fractionalDigits > 0) {
        // Pads with leading zeros, so 7 with three digits prints as ".007".
        std::snprintf(buf, sizeof buf, ".%0*lld", fractionalDigits, frac);
        out += buf;
    }
    out += 'Z';
    return out;
}

}  // namespace zd
