#include "Support/Random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "Support/Error.hpp"

namespace zd {

void secureRandomBytes(std::uint8_t* out, std::size_t count) {
    ZD_PRECONDITION(count <= static_cast<std::size_t>(INT_MAX), "random request too large");
    if (count == 0) return;
    const int ok = RAND_bytes(out, static_cast<int>(count));
    ZD_PRECONDITION(ok == 1, "the secure random source failed");
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    secureRandomBytes(out.data(), out.size());
    return out;
}

}  // namespace zd
