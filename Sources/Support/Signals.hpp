#pragma once

namespace zd {

// Programs ignore SIGPIPE, so that a write to a peer that went away is an error the writer sees,
// never the end of the process (socket writes also use MSG_NOSIGNAL). Call it first in main.
void ignoreSigpipe();

// SIGTERM and SIGINT as a request to end that the program takes on its own loop, once it can end
// in order. Their handler only writes the signal's number into a pipe, so that no thread ever
// needs to hold them blocked: a blocked mask is inherited by every thread started while it is
// held and by every program a library starts from one of them, which could then never be ended
// with them. One that comes before the loop watches the pipe waits in it. Installed once (call it
// first in main); returns the pipe's read end (non-blocking, close-on-exec) for the loop to watch.
int catchEndingSignals();
// The first ending signal waiting in that pipe, read without waiting (all that are there are
// taken); 0 when none came.
int takeEndingSignal();

// For a program that ends on SIGTERM or SIGINT in its own order: once everything has let go, ends
// the process as the signal would have (its status says so). Under the address sanitizer the leak
// check runs first, since the signal ends the process before the check at exit would.
[[noreturn]] void endBySignal(int signal);

}  // namespace zd
