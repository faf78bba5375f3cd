#pragma once

namespace zd {

// Programs ignore SIGPIPE, so that a write to a peer that went away is an error the writer sees,
// never the end of the process (socket writes also use MSG_NOSIGNAL). Call it first in main.
void ignoreSigpipe();

}  // namespace zd
