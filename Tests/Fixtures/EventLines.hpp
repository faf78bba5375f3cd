#pragma once

// How many refused connections one event line of the programs stands for: a listener set tells of
// the connections its proof gate refused in lines of "device_admission_rejected", each of `count`
// of them (one when absent); other lines tell of none.

#include <cstddef>

#include "Support/Json.hpp"

namespace zd::testing {

inline std::size_t refusalsIn(const Json& event) {
    if (!event.is_object() || event.value("event", "") != "device_admission_rejected") return 0;
    return event.value("count", std::size_t{1});
}

}  // namespace zd::testing
