#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

void setBuffers(int fd, int bytes) {
    setSendBuffer(fd, bytes);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

// Two socket pairs with the relay between their inner ends: the test holds `a` and `b`, the relay
// runs on `relayA` and `relayB`.
struct RelayRig {
    struct Tcp {};
    explicit RelayRig(Tcp) {}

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
    // Over TCP on loopback instead, every socket's buffers this small.
    static RelayRig overTcp(int buffers) {
        RelayRig rig(Tcp{});
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setBuffers(listener, buffers);  // what the accepted sockets start with
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 2), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const auto connected = [&](int& client, int& server) {
            client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            setBuffers(client, buffers);
            EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            EXPECT_GE(server, 0);
        };
        connected(rig.a, rig.relayA);
        connected(rig.relayB, rig.b);
        ::close(listener);
        return rig;
    }
    RelayRig(RelayRig&& other) noexcept
        : a(std::exchange(other.a, -1)),
          relayA(std::exchange(other.relayA, -1)),
          relayB(std::exchange(other.relayB, -1)),
          b(std::exchange(other.b, -1)) {}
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

// The relay's uptime, set by the test, and how often the relay has read it.
struct RelayClock {
    std::atomic<double> now{1000};
    std::atomic<int> readings{0};

    USBRelay::Options options() {
        return {.uptime =
                    [this] {
                        ++readings;
                        return now.load();
                    },
                .pollMilliseconds = 5};
    }
    // Until the relay has read the clock twice more, its last byte's activity may still be noted.
    void settle() const {
        const int seen = readings.load();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (readings.load() < seen + 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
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

// 200 KiB written, then the writer gone, with 16 KiB buffers everywhere: most of it still waits
// in the relay when the reader starts, late. It gets every byte.
TEST(USBRelay, AReaderThatComesLateGetsEveryByteSentBeforeTheEnd) {
    constexpr int buffers = 16 * 1024;
    const auto data = pattern(5, 200 * 1024);
    struct Case {
        const char* name;
        bool tcp;
        std::chrono::milliseconds late;
    };
    const Case cases[] = {{"socket pair, 0.5 s late", false, 500ms},
                          {"TCP, 0.5 s late", true, 500ms},
                          {"socket pair, 5 s late", false, 5s},
                          {"TCP, 5 s late", true, 5s}};
    // All at once, as each mostly waits.
    std::vector<std::future<std::string>> received;
    for (const auto& c : cases) {
        received.push_back(std::async(std::launch::async, [&data, c] {
            auto rig = c.tcp ? RelayRig::overTcp(buffers) : RelayRig(buffers);
            rig.start();
            writeAll(rig.a, data);
            ::close(rig.a);
            rig.a = -1;
            auto reader = std::async(std::launch::async, [&rig, late = c.late] {
                // The reader that this is about: it starts late.
                std::this_thread::sleep_for(late);
                return readToEnd(rig.b);
            });
            EXPECT_TRUE(rig.ended(c.late + 10s)) << c.name;
            rig.closeRelayEnds();
            return reader.get();
        }));
    }
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto got = received[i].get();
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
    }
}

// A reader that takes part and then stops: the relay waits for it as long as the relay waits for
// anything, 300 s after the last byte it moved, and no longer.
TEST(USBRelay, AtTheEndWaitsForAStalledReaderOnlyUntilTheIdleTime) {
    RelayClock clock;
    RelayRig rig(16 * 1024);
    rig.start([] { return true; }, clock.options());
    // A relay that gave up too soon fails the read below instead of leaving it waiting.
    const timeval guard{5, 0};
    ASSERT_EQ(::setsockopt(rig.b, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard), 0);
    writeAll(rig.a, pattern(0, 200 * 1024));
    ::close(rig.a);
    rig.a = -1;
    clock.settle();
    clock.now = 1299;
    EXPECT_FALSE(rig.ended(50ms));
    // Taking bytes is progress, at 1299. A socket may hold more than its buffer's size, so one
    // read need not make room for the relay: read on until the relay has moved bytes on, that is
    // until what was taken and what waits unread add up to more than before.
    std::string taken;
    const auto held = [&] {
        int queued = 0;
        EXPECT_EQ(::ioctl(rig.b, FIONREAD, &queued), 0);
        return taken.size() + static_cast<std::size_t>(queued);
    };
    const auto before = held();
    while (held() == before && taken.size() < 128 * 1024) {
        taken += readExactly(rig.b, 8 * 1024);
        clock.settle();
    }
    ASSERT_GT(held(), before);
    EXPECT_TRUE(taken == pattern(0, taken.size()));
    clock.settle();
    clock.now = 1598.9;
    EXPECT_FALSE(rig.ended(50ms));
    clock.now = 1599;
    EXPECT_TRUE(rig.ended(5s));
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
    RelayClock clock;
    RelayRig rig;
    rig.start([] { return true; }, clock.options());
    writeAll(rig.a, "x");
    EXPECT_EQ(readExactly(rig.b, 1), "x");
    clock.settle();
    clock.now = 1299.5;
    writeAll(rig.b, "y");  // activity at 1299.5
    EXPECT_EQ(readExactly(rig.a, 1), "y");
    clock.settle();
    clock.now = 1599.4;
    EXPECT_FALSE(rig.ended(50ms));
    clock.now = 1599.5;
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
    // Also while it hands on what a side sent before its end to a side that takes nothing.
    keepGoing = true;
    RelayRig flushing(16 * 1024);
    flushing.start([&] { return keepGoing.load(); }, {.pollMilliseconds = 5});
    writeAll(flushing.a, pattern(0, 200 * 1024));
    ::close(flushing.a);
    flushing.a = -1;
    EXPECT_FALSE(flushing.ended(100ms));
    keepGoing = false;
    EXPECT_TRUE(flushing.ended(5s));
}

}  // namespace
}  // namespace zd::shared
