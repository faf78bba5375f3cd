#pragma once

// Copies bytes both ways between two descriptors until either side ends, holding at most 256 KiB
// in flight per direction. It never half-closes: the end of either side ends the whole relay, after
// what that side sent has been handed on to the other, however slowly that one reads, as long as it
// takes a byte within the idle time. Between two sockets the bytes wait in a pipe and are spliced,
// never copied through the process.

#include <cstddef>
#include <functional>

namespace zd::shared::USBRelay {

inline constexpr std::size_t maximumPending = 262'144;
inline constexpr std::size_t maximumRead = 65'536;
inline constexpr double idleSeconds = 300;
inline constexpr int pollMilliseconds = 1000;

struct Options {
    // Seconds of system uptime; empty means the system clock.
    std::function<double()> uptime;
    // How long one wait for either side lasts, and so how soon shouldContinue is asked again.
    int pollMilliseconds = USBRelay::pollMilliseconds;
};

// Blocks until a side ends (and what it sent is handed on), an unrecoverable error, 300 s without a
// byte moved, or shouldContinue answering false (asked about once per poll interval). Both
// descriptors are left non-blocking and open: the caller closes them.
void relay(int first, int second, const std::function<bool()>& shouldContinue, const Options& options = {});

}  // namespace zd::shared::USBRelay
