/*
 * Reduces a double to an int key in whole hundredths, for instance 0.259 to 25.
 */
#include "Design/OrvoMotion.hpp"

#include <cmath>
#include <limits>

namespace zd {

int OrvoMotion::hundredthsOf(double value) {
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    if (std::isnan(value)) return lowest;
    const double scaled = std::trunc(value * 100);
    // Both bounds are checked before the cast, because converting an out-of-range double to int is
    // undefined. Stopping at lowest + 1 leaves lowest to NaN.
    if (scaled <= double(lowest) + 1) return lowest + 1;
    if (scaled >= double(highest)) return highest;
    return int(scaled);
}

}  // namespace zd
