#pragma once

// A network namespace of its own for the calling thread, holding only loopback (up), so a test can
// bind the system's fixed ports (the screen-sharing server's 5900, the services' ports) without
// meeting the host or another test. Sockets made on this thread, and threads and processes started
// from it, while the object lives are in it; the thread returns to its namespace afterwards.
// Entering needs CAP_SYS_ADMIN; where that is missing the object says why and tests skip.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zd::testing {

class PrivateNetwork {
public:
    PrivateNetwork() {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            why_ = std::string("no network namespace to return to: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("no network namespace of its own (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0 ||
            (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) != 0)) {
            why_ = std::string("loopback did not come up in the namespace: ") + std::strerror(errno);
        }
        if (s >= 0) ::close(s);
    }
    ~PrivateNetwork() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // In the namespace with loopback up.
    bool ready() const { return entered_ && why_.empty(); }
    const std::string& whyNot() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string why_;
};

}  // namespace zd::testing

// Skips the test where no private network can be had.
#define ZD_REQUIRE_PRIVATE_NETWORK(network)                 \
    do {                                                    \
        if (!(network).ready()) GTEST_SKIP() << (network).whyNot(); \
    } while (false)
