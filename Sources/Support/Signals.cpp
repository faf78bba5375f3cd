#include "Support/Signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

namespace {

int endingPipe[2] = {-1, -1};
pid_t endingOwner = 0;

void endingSignalArrived(int number) {
    const int saved = errno;
    if (::getpid() == endingOwner) {
        const char byte = static_cast<char>(number);
        // A full pipe already holds a request to end.
        [[maybe_unused]] const auto written = ::write(endingPipe[1], &byte, 1);
    } else {
        // A child forked by a library that has not yet run its program: the signal's own action.
        ::signal(number, SIG_DFL);
        ::raise(number);
    }
    errno = saved;
}

}  // namespace

int catchEndingSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        ZD_PRECONDITION(::pipe2(endingPipe, O_CLOEXEC | O_NONBLOCK) == 0, "the ending signals' pipe could not be made");
        endingOwner = ::getpid();
        struct sigaction action {};
        action.sa_handler = endingSignalArrived;
        sigemptyset(&action.sa_mask);
        // The other threads' calls go on where the signal met them.
        action.sa_flags = SA_RESTART;
        ZD_PRECONDITION(::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0,
                        "the ending signals could not be caught");
        // A mask inherited from whoever started the program lets them through here too.
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGTERM);
        sigaddset(&ending, SIGINT);
        ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    });
    return endingPipe[0];
}

int takeEndingSignal() {
    const int fd = catchEndingSignals();
    int first = 0;
    char bytes[64];
    for (ssize_t n; (n = ::read(fd, bytes, sizeof bytes)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (first == 0) first = static_cast<unsigned char>(bytes[0]);
    }
    return first;
}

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
