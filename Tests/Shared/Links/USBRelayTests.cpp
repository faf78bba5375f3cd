#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "Shared/Links/USBRelay.hpp"

namespace zd::shared {
namespace {

using namespace std::chrono_literals;

// A byte pattern whose every position is checkable.
char patternAt(std::size_t i) {
    return static_cast<char>('a' + (i * 7 + i / 251) % 26);
}
std::string pattern(std::size_t from, std::size_t count) {
    std::string s(count, '\0');
    for (std::size_t i = 0; i < count; ++i) s[i] = patternAt(from + i);
    return s;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readExactly(int fd, std::size_t count) {
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const auto n = ::read(fd, out.data() + have, count - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
}

std::string readToEnd(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes the pattern without blocking until the peer stops taking bytes for 200 ms.
std::size_t fillUntilStalled(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t total = 0;
    for (;;) {
        const auto chunk = pattern(total, 4096);
        const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            total += static_cast<std::size_t>(n);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0) break;
    }
    ::fcntl(fd, F_SETFL, flags);
    return total;
}

void setSendBuffer(int fd, int bytes) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
}

// Two socket pairs with the relay between their inner ends: the test holds `a` and `b`, the relay
// runs on `relayA` and `relayB`.
struct RelayRig {
    int a = -1, relayA = -1, relayB = -1, b = -1;
    std::future<void> done;

    explicit RelayRig(int sendBuffer = 0) {
        int p[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        a = p[0];
        relayA = p[1];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        relayB = p[0];
        b = p[1];
        if (sendBuffer > 0)
            for (int fd : {a, relayA, relayB, b}) setSendBuffer(fd, sendBuffer);
    }
    void start(
        std::function<bool()> shouldContinue = [] { return true; }, USBRelay::Options options = {}) {
        done = std::async(std::launch::async, [this, shouldContinue, options] {
            USBRelay::relay(relayA, relayB, shouldContinue, options);
        });
    }
    bool ended(std::chrono::milliseconds within) { return done.wait_for(within) == std::future_status::ready; }
    // After the relay returned, as its caller does.
    void closeRelayEnds() {
        ::close(relayA);
        ::close(relayB);
        relayA = relayB = -1;
    }
    ~RelayRig() {
        for (int fd : {a, relayA, relayB, b})
            if (fd >= 0) ::close(fd);
    }
};

TEST(USBRelay, CopiesBothWays) {
    RelayRig rig;
    rig.start();
    writeAll(rig.a, "hello");
    EXPECT_EQ(readExactly(rig.b, 5), "hello");
    writeAll(rig.b, "world");
    EXPECT_EQ(readExactly(rig.a, 5), "world");
    EXPECT_FALSE(rig.ended(0ms));
}

TEST(USBRelay, DeliversEverythingSentBeforeAHangUp) {
    RelayRig rig;
    // The sender fills its socket pair, more than one read's worth, and hangs up before the relay
    // has read a byte.
    const auto sent = fillUntilStalled(rig.a);
    ASSERT_GT(sent, 2 * USBRelay::maximumRead);
    ::close(rig.a);
    rig.a = -1;
    auto received = std::async(std::launch::async, [&] { return readToEnd(rig.b); });
    rig.start();
    ASSERT_TRUE(rig.ended(5s));
    rig.closeRelayEnds();
    const auto got = received.get();
    EXPECT_EQ(got.size(), sent);
    EXPECT_TRUE(got == pattern(0, sent));
}

TEST(USBRelay, EndOfStreamWithoutHangUpEndsTheRelayAfterTheFlush) {
    // Small buffers keep bytes waiting in the relay when the end of the stream arrives.
    RelayRig rig(4096);
    rig.start();
    const auto data = pattern(3, 1'000'000);
    auto received = std::async(std::launch::async, [&] { return readToEnd(rig.b); });
    writeAll(rig.a, data);
    ASSERT_EQ(::shutdown(rig.a, SHUT_WR), 0);  // the end of the stream, not a hang-up
    ASSERT_TRUE(rig.ended(5s));
    rig.closeRelayEnds();
    const auto got = received.get();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(USBRelay, ASinkThatIsGoneEndsTheRelayWithoutASignal) {
    // The default action of SIGPIPE would end this test program.
    RelayRig rig;
    rig.start();
    writeAll(rig.a, "first");
    EXPECT_EQ(readExactly(rig.b, 5), "first");
    ::close(rig.b);
    rig.b = -1;
    const auto more = pattern(0, 4 * USBRelay::maximumRead);
    ::send(rig.a, more.data(), more.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ASSERT_TRUE(rig.ended(5s));
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// What one socket pair alone holds with the same buffers.
std::size_t pairCapacity(int sendBuffer) {
    int p[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    setSendBuffer(p[0], sendBuffer);
    setSendBuffer(p[1], sendBuffer);
    const auto capacity = fillUntilStalled(p[0]);
    ::close(p[0]);
    ::close(p[1]);
    return capacity;
}

TEST(USBRelay, HoldsAtMost256KiBPerDirectionAndResumesWhenDrained) {
    constexpr int sendBuffer = 4096;
    const auto capacity = pairCapacity(sendBuffer);
    RelayRig rig(sendBuffer);
    rig.start();
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "a to b" : "b to a");
        const int source = forward ? rig.a : rig.b;
        const int sink = forward ? rig.b : rig.a;
        // Nobody reads the sink: the relay fills its buffer for this direction and stops reading.
        const auto accepted = fillUntilStalled(source);
        EXPECT_GE(accepted, USBRelay::maximumPending);
        // The kernel may take one write over a socket's buffer, and the relay's writes are up to one read
        // long, not the 4 KiB pieces the pair was measured with.
        EXPECT_LE(accepted, USBRelay::maximumPending + 2 * capacity + USBRelay::maximumRead + 8192)
            << "capacity " << capacity;
        // The other direction still flows.
        writeAll(sink, "ping");
        EXPECT_EQ(readExactly(source, 4), "ping");
        // Draining the sink lets the relay read again; every byte arrives in order.
        const auto got = readExactly(sink, accepted);
        EXPECT_TRUE(got == pattern(0, accepted));
        writeAll(source, "after");
        EXPECT_EQ(readExactly(sink, 5), "after");
    }
    EXPECT_FALSE(rig.ended(0ms));
}

TEST(USBRelay, EndsAfter300SecondsWithoutAByteMoved) {
    std::atomic<double> now{1000};
    std::atomic<int> readings{0};
    RelayRig rig;
    rig.start([] { return true; }, {.uptime =
                                        [&] {
                                            ++readings;
                                            return now.load();
                                        },
                                    .pollMilliseconds = 5});
    // Until the relay has read the clock twice more, its last byte's activity may still be noted.
    const auto settle = [&] {
        const int seen = readings.load();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (readings.load() < seen + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    };
    writeAll(rig.a, "x");
    EXPECT_EQ(readExactly(rig.b, 1), "x");
    settle();
    now = 1299.5;
    writeAll(rig.b, "y");  // activity at 1299.5
    EXPECT_EQ(readExactly(rig.a, 1), "y");
    settle();
    now = 1599.4;
    EXPECT_FALSE(rig.ended(50ms));
    now = 1599.5;
    EXPECT_TRUE(rig.ended(5s));
}

TEST(USBRelay, StopsWhenAskedNotToContinue) {
    {
        RelayRig rig;
        rig.start([] { return false; });
        EXPECT_TRUE(rig.ended(5s));
    }
    std::atomic<bool> keepGoing{true};
    RelayRig rig;
    rig.start([&] { return keepGoing.load(); }, {.pollMilliseconds = 5});
    writeAll(rig.a, "z");
    EXPECT_EQ(readExactly(rig.b, 1), "z");
    keepGoing = false;
    EXPECT_TRUE(rig.ended(5s));
}

}  // namespace
}  // namespace zd::shared
