#pragma once

// A path that takes as long as a wireless one: a TCP relay that listens on an address of its own
// and, for each connection it takes, connects to the target from `from` one way's delay later and
// carries every byte and the end of each stream across after that delay, in each direction, so
// that a round trip through it lasts twice the delay. The target sees `from` as the peer, and its
// peer's first bytes arrive with the connect, as a client's hello follows its TCP handshake. Runs
// on a thread of its own from construction until the object goes.
//
//   DelayingRelay path("127.0.0.60", "127.0.0.2", {"127.0.0.1", 52091}, 0.05);
//   ... connect to {"127.0.0.60", path.port()} ...

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zd::testing {

class DelayingRelay {
public:
    struct Target {
        std::string host;
        std::uint16_t port = 0;
    };

    DelayingRelay(std::string listenOn, std::string from, Target target, double oneWaySeconds);
    ~DelayingRelay();
    DelayingRelay(const DelayingRelay&) = delete;
    DelayingRelay& operator=(const DelayingRelay&) = delete;

    // Where to connect; 0 when the relay could not listen.
    std::uint16_t port() const { return port_; }

private:
    void run();

    std::string from_;
    Target target_;
    double delay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace zd::testing
