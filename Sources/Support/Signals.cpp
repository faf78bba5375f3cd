#include "Support/Signals.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "Support/Error.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZD_LEAK_CHECK 1
#endif
#endif
#ifdef ZD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace zd {

void ignoreSigpipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ZD_PRECONDITION(sigaction(SIGPIPE, &action, nullptr) == 0, "SIGPIPE could not be ignored");
}

void endBySignal(int signal) {
#ifdef ZD_LEAK_CHECK
    __lsan_do_recoverable_leak_check();
#endif
    std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace zd
