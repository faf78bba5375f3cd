#pragma once
// The fuzz targets of the replay executable, each under its own entry point.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zd::fuzz {

struct SmokeTarget {
    std::string_view name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const std::vector<SmokeTarget> smokeTargets;

}  // namespace zd::fuzz
