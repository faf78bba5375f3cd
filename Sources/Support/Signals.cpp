#include "Support/Signals.hpp"

#include <csignal>

#include "Support/Error.hpp"

namespace zd {

void ignoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ZD_PRECONDITION(sigaction(SIGPIPE, &action, nullptr) == 0, "SIGPIPE could not be ignored");
}

}  // namespace zd
