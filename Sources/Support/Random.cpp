#include "Support/Random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "Support/Error.hpp"

namespace zd {

// The kernel's generator itself: nothing to load or seed, so a program that needs no other
// cryptography does not have to load a cryptography library for it.
void secureRandomBytes(std::uint8_t* out, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::getrandom(out, count, 0);
        if (n < 0 && errno == EINTR) continue;
        ZD_PRECONDITION(n > 0, "the secure random source failed");
        out += n;
        count -= static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    secureRandomBytes(out.data(), out.size());
    return out;
}

}  // namespace zd
