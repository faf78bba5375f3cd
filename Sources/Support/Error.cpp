/*
 * Reports a broken precondition on stderr and aborts the process, so execution never returns to
 * the failed check.
 */
#include "Support/Error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zd {

void preconditionFailed(const char* condition, const char* message, const char* file, int line) {
    std::fprintf(stderr, "precondition failed: %s (%s) at %s:%d\n", message, condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zd
