#pragma once

namespace zd {

// Programs ignore SIGPIPE, so that a write to a peer that went away is an error the writer sees,
// never the end of the process (socket writes also use MSG_NOSIGNAL). Call it first in main.
void ignoreSigpipe();

// For a program that ends on SIGTERM or SIGINT in its own order: once everything has let go, ends
// the process as the signal would have (its status says so). Under the address sanitizer the leak
// check runs first, since the signal ends the process before the check at exit would.
[[noreturn]] void endBySignal(int signal);

}  // namespace zd
