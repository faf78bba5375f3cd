/*
 * A single thread carries all connections through a poll loop: each pass accepts clients, opens
 * the connections to the target that have come due, waits for activity, then reads, writes and
 * drops finished pairs. Delay comes from queues, not sleeping: what is read is stamped with a due
 * time and written on the first pass after it. The constructor listens and starts the thread, and
 * the destructor stops and joins it before closing the listener.
 */
#include "Tests/Fixtures/DelayingRelay.hpp"

#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <deque>
#include <list>
#include <vector>

#include "Tests/Fixtures/SocketAddress.hpp"

namespace zd::testing {

namespace {

using Clock = std::chrono::steady_clock;

// What one side sent, due at the other side at `at`; no bytes and `end` for the end of its stream.
struct Chunk {
    // Seconds on the clock that run() starts, not wall time.
    double at = 0;
    std::string bytes;
    bool end = false;
};

// One direction of a relayed connection.
struct Way {
    std::deque<Chunk> due;
    bool ended = false;  // its source's end was read
    bool closed = false;  // its end was passed on
};

// Holds plain descriptors without closing them, so whoever removes a pair must close both first.
// `upstream` stays -1 until `connectAt`.
struct Pair {
    int client = -1;
    int upstream = -1;
    double connectAt = 0;
    bool connecting = false;
    Way up;    // client to target
    Way down;  // target to client
    bool broken = false;
};

// Reads what is there into the way; false when the socket failed.
bool readInto(int fd, Way& way, double at) {
    // Drains the socket until it would block. Chunks read in one call share one due time, so the
    // queue stays sorted and only its front needs checking.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            way.due.push_back(Chunk{at, std::string(buffer, static_cast<std::size_t>(n)), false});
            continue;
        }
        // The end queues behind the bytes before it, so it can't overtake them.
        if (n == 0) {
            way.ended = true;
            way.due.push_back(Chunk{at, {}, true});
            return true;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// Writes what is due; false when the socket failed.
bool writeDue(int fd, Way& way, double now) {
    while (!way.due.empty() && way.due.front().at <= now) {
        auto& chunk = way.due.front();
        if (chunk.end) {
            ::shutdown(fd, SHUT_WR);
            way.closed = true;
            way.due.pop_front();
            continue;
        }
        const ssize_t n = ::send(fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full send buffer is no failure: the chunk stays in front for a later pass.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // After a partial send only the rest stays, keeping the stream in order.
        chunk.bytes.erase(0, static_cast<std::size_t>(n));
        if (!chunk.bytes.empty()) return true;
        way.due.pop_front();
    }
    return true;
}

}  // namespace

DelayingRelay::DelayingRelay(std::string listenOn, std::string from, Target target, double oneWaySeconds)
    : from_(std::move(from)), target_(std::move(target)), delay_(oneWaySeconds) {
    const SocketAddress local(listenOn, 0);
    // Non-blocking, because run() accepts until there is nothing left to take.
    listener_ = ::socket(local.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ >= 0 && ::bind(listener_, local.address(), local.length) == 0 && ::listen(listener_, 64) == 0) {
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    // Started last, since run() reads `port_` without a lock. It runs even when listening failed,
    // so the destructor can join it either way.
    thread_ = std::thread([this] { run(); });
}

DelayingRelay::~DelayingRelay() {
    stopping_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void DelayingRelay::run() {
    const auto start = Clock::now();
    const auto now = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::list<Pair> pairs;
    while (!stopping_) {
        const double t = now();
        if (port_ != 0)
            for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
                pairs.push_back(Pair{fd, -1, t + delay_});

        // Entry 0 is the listener, then two per pair. poll() skips negative descriptors and leaves
        // their revents 0, so the positions hold.
        std::vector<pollfd> watched{{port_ != 0 ? listener_ : -1, POLLIN, 0}};
        // Waits at most 10 ms, which also bounds how long the destructor waits for `stopping_` to
        // be noticed.
        double nextDue = t + 0.01;
        for (auto& p : pairs) {
            // With a delay of 0.05, a client accepted at 1.00 is connected onward at 1.05. Bytes
            // read from it at 1.01 fall due at 1.06.
            if (p.upstream < 0 && t >= p.connectAt) {
                p.upstream = connectFrom(from_, target_.host, target_.port);
                p.connecting = true;
                if (p.upstream < 0) p.broken = true;
            }
            if (p.upstream < 0) nextDue = std::min(nextDue, p.connectAt);
            for (const auto* way : {&p.up, &p.down})
                if (!way->due.empty()) nextDue = std::min(nextDue, way->due.front().at);
            // A stream whose end was read would keep polling as readable, so it is no longer
            // watched.
            const bool watchUpstream = p.upstream >= 0 && (p.connecting || !p.down.ended);
            watched.push_back({watchUpstream ? p.upstream : -1, static_cast<short>(p.connecting ? POLLOUT : POLLIN), 0});
            watched.push_back({p.up.ended ? -1 : p.client, POLLIN, 0});
        }
        ::poll(watched.data(), watched.size(), std::max(0, static_cast<int>((nextDue - t) * 1000)));

        // Taken again after the wait, so the delay counts from about when the bytes came in.
        const double at = now();
        std::size_t i = 1;
        for (auto& p : pairs) {
            // Must follow the order of the pushes above: upstream, then client.
            const auto& upstreamPoll = watched[i++];
            const auto& clientPoll = watched[i++];
            if (p.connecting && p.upstream >= 0 && upstreamPoll.revents != 0) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(p.upstream, SOL_SOCKET, SO_ERROR, &error, &size);
                p.connecting = false;
                if (error != 0) p.broken = true;
            } else if (!p.connecting && p.upstream >= 0 && upstreamPoll.revents != 0 &&
                       !readInto(p.upstream, p.down, at + delay_)) {
                p.broken = true;
            }
            if (clientPoll.revents != 0 && !readInto(p.client, p.up, at + delay_)) p.broken = true;
            // Client bytes that fall due before the connection is up wait in the queue.
            if (!p.connecting && p.upstream >= 0 && !writeDue(p.upstream, p.up, at)) p.broken = true;
            if (!writeDue(p.client, p.down, at)) p.broken = true;
        }
        // One direction may end while the other still carries data. Only both ends passed on, or a
        // failure, removes the pair.
        pairs.remove_if([](Pair& p) {
            if (!p.broken && !(p.up.closed && p.down.closed)) return false;
            closeWithReset(p.client);
            if (p.upstream >= 0) closeWithReset(p.upstream);
            return true;
        });
    }
    for (auto& p : pairs) {
        closeWithReset(p.client);
        if (p.upstream >= 0) closeWithReset(p.upstream);
    }
}

}  // namespace zd::testing
