#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zd {

// Fills from the system's cryptographic random source; a failure of that source stops the program,
// since no caller could go on safely without it.
void secureRandomBytes(std::uint8_t* out, std::size_t count);
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

}  // namespace zd
