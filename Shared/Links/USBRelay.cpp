#include "Shared/Links/USBRelay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "Support/Clock.hpp"

namespace zd::shared::USBRelay {
namespace {

bool transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

enum class Step { moved, blocked, endOfStream, failed };

Step stepOf(ssize_t n) {
    if (n > 0) return Step::moved;
    if (n == 0) return Step::endOfStream;
    return transient(errno) ? Step::blocked : Step::failed;
}

// Bytes waiting to be written to one descriptor, consumed from the front.
class Buffer {
public:
    std::size_t size() const { return end_ - start_; }
    const std::uint8_t* data() const { return bytes_.data() + start_; }
    void consume(std::size_t n) {
        start_ += n;
        if (start_ == end_) start_ = end_ = 0;
    }
    // Room for n more bytes at the back.
    std::uint8_t* reserve(std::size_t n) {
        if (bytes_.size() - end_ < n) {
            if (start_ > 0) std::memmove(bytes_.data(), bytes_.data() + start_, size());
            end_ -= start_;
            start_ = 0;
            if (bytes_.size() - end_ < n) bytes_.resize(end_ + n);
        }
        return bytes_.data() + end_;
    }
    void commit(std::size_t n) { end_ += n; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// The bytes in flight from one descriptor to the other. Between two sockets they wait in a pipe
// and splice moves them without a copy through this process; otherwise they wait in a buffer.
// Either way no more than maximumPending are held, counted here.
class Flight {
public:
    Flight() = default;
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight() { dropPipe(); }

    // False when no pipe that holds maximumPending could be made; the buffer is used then.
    bool usePipe() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        // A pipe counts pages, not bytes, and a socket's small packets fill them only partly.
        for (int capacity : {4 * static_cast<int>(maximumPending), static_cast<int>(maximumPending)}) {
            if (::fcntl(pipe_[1], F_SETPIPE_SZ, capacity) >= static_cast<int>(maximumPending)) return true;
        }
        dropPipe();
        return false;
    }
    // Only while nothing is held.
    void dropPipe() {
        for (int& fd : pipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ >= maximumPending; }
    // What one fill asks for.
    std::size_t room() const { return std::min(maximumRead, maximumPending - size_); }

    // One read from `from` of at most min(maximumRead, maximumPending - size) bytes.
    Step fill(int from) {
        const std::size_t n0 = room();
        const ssize_t n = pipe_[1] >= 0 ? ::splice(from, nullptr, pipe_[1], nullptr, n0, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                        : ::read(from, buffer_.reserve(n0), n0);
        if (n > 0) {
            size_ += static_cast<std::size_t>(n);
            if (pipe_[1] < 0) buffer_.commit(static_cast<std::size_t>(n));
        }
        return stepOf(n);
    }

    // One write of everything held to `to`.
    Step drain(int to, bool toSocket) {
        ssize_t n = 0;
        if (pipe_[0] >= 0)
            n = ::splice(pipe_[0], nullptr, to, nullptr, size_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        else
            n = toSocket ? ::send(to, buffer_.data(), size_, MSG_NOSIGNAL) : ::write(to, buffer_.data(), size_);
        if (n > 0) {
            size_ -= static_cast<std::size_t>(n);
            if (pipe_[0] < 0) buffer_.consume(static_cast<std::size_t>(n));
        }
        // A write that takes nothing fails, like an error.
        return n == 0 ? Step::failed : stepOf(n);
    }

private:
    int pipe_[2] = {-1, -1};
    Buffer buffer_;
    std::size_t size_ = 0;
};

// splice into a socket whose peer is gone raises SIGPIPE, which send avoids with MSG_NOSIGNAL.
// While the relay runs the signal is held back on this thread, and one it raised itself is taken
// away before the thread's mask is restored.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;
    ~SigpipeHeld() {
        if (!held_) return;
        if (!wasPending_) {
            const timespec now{0, 0};
            while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool wasPending_ = false;
    bool held_ = false;
};

class Relay {
public:
    Relay(int first, int second, const Options& options) : fds_{first, second}, options_(options) {
        for (int i = 0; i < 2; ++i) {
            struct stat st {};
            isSocket_[i] = ::fstat(fds_[i], &st) == 0 && S_ISSOCK(st.st_mode);
            const int flags = ::fcntl(fds_[i], F_GETFL);
            if (flags >= 0) (void)::fcntl(fds_[i], F_SETFL, flags | O_NONBLOCK);
        }
        if (isSocket_[0] && isSocket_[1]) spliced_ = flight_[0].usePipe() && flight_[1].usePipe();
        // Both directions the same way: a pipe that was made for one alone is dropped again.
        if (!spliced_) flight_[0].dropPipe();
    }

    void run(const std::function<bool()>& shouldContinue) {
        std::optional<SigpipeHeld> held;
        if (spliced_) held.emplace();
        lastActivity_ = now();
        if (!shouldContinue()) return;
        bool afterWait = false;
        for (;;) {
            if (now() - lastActivity_ >= idleSeconds) return;
            bool closed[2]{false, false};
            again_ = false;
            if (!moveWhatMoves(afterWait, closed)) return;
            afterWait = false;
            if (!closed[0] && !closed[1] && !again_) {
                if (!wait(closed)) return;
                afterWait = true;
            }
            if (closed[0]) flushDerived(0, shouldContinue);
            if (closed[1]) flushDerived(1, shouldContinue);
            if (closed[0] || closed[1]) return;
            if (!shouldContinue()) return;
        }
    }

private:
    // flight_[i] holds what was read from descriptor i for descriptor 1 - i.
    double now() const { return options_.uptime ? options_.uptime() : systemClock()->uptime(); }

    bool hungUp(int i) const {
        pollfd p{fds_[i], 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }

    // Reads and writes while any of them makes progress, up to a bound so that a quiet side is
    // looked at again soon. After a wait only the sides it found ready are tried; a read or write
    // that moved less than it could means that side is done for now, which spares a call that
    // would only say so. False to end the relay.
    bool moveWhatMoves(bool afterWait, bool (&closed)[2]) {
        constexpr int roundsPerLook = 16;
        bool readBlocked[2], writeBlocked[2];
        for (int i = 0; i < 2; ++i) {
            readBlocked[i] = stalled_[i] || (afterWait && !readable_[i]);
            writeBlocked[i] = afterWait && !writable_[i];
        }
        for (int round = 0; round < roundsPerLook; ++round) {
            bool progress = false;
            for (int i = 0; i < 2; ++i) {
                const int to = 1 - i;
                if (!writeBlocked[to] && !flight_[i].empty()) {
                    switch (flight_[i].drain(fds_[to], isSocket_[to])) {
                        case Step::moved:
                            progress = true;
                            if (!flight_[i].empty()) writeBlocked[to] = true;
                            if (std::exchange(stalled_[i], false)) readBlocked[i] = false;
                            break;
                        case Step::blocked: writeBlocked[to] = true; break;
                        default:
                            if (!hungUp(to)) return false;
                            closed[to] = true;
                            return true;
                    }
                }
                if (!readBlocked[i] && !flight_[i].full()) {
                    const std::size_t before = flight_[i].size();
                    const std::size_t room = flight_[i].room();
                    switch (flight_[i].fill(fds_[i])) {
                        case Step::moved:
                            progress = true;
                            // A short read into the buffer means the socket is drained for now; a
                            // splice moves one packet at a time, so only a would-block says so.
                            if (!spliced_ && flight_[i].size() - before < room) readBlocked[i] = true;
                            break;
                        case Step::blocked:
                            // Readable by the last wait, yet nothing came: the pipe's pages are
                            // full before its byte count is; wait for the other side to take some.
                            if (readable_[i]) stalled_[i] = true;
                            readBlocked[i] = true;
                            break;
                        case Step::endOfStream:
                            // Handled like a hang-up, so that what this side sent before it still
                            // reaches the other side.
                            closed[i] = true;
                            return true;
                        case Step::failed:
                            if (!hungUp(i)) return false;
                            closed[i] = true;
                            return true;
                    }
                    readable_[i] = false;
                }
            }
            if (!progress) return true;
            lastActivity_ = now();
        }
        // Still moving: the quiet sides are tried again before anything waits.
        again_ = true;
        return true;
    }

    // Waits for either side. False to end the relay.
    bool wait(bool (&closed)[2]) {
        pollfd p[2]{};
        for (int i = 0; i < 2; ++i) {
            p[i].fd = fds_[i];
            if (!flight_[i].full() && !stalled_[i]) p[i].events |= POLLIN;
            if (!flight_[1 - i].empty()) p[i].events |= POLLOUT;
        }
        if (::poll(p, 2, options_.pollMilliseconds) < 0) {
            readable_[0] = readable_[1] = writable_[0] = writable_[1] = false;
            return errno == EINTR;
        }
        for (int i = 0; i < 2; ++i) {
            const short events = p[i].revents;
            if (events & POLLNVAL) return false;
            if (events & POLLHUP)
                closed[i] = true;
            else if (events & POLLERR)
                return false;
            readable_[i] = events & POLLIN;
            writable_[i] = events & POLLOUT;
        }
        return true;
    }

    // Hands on to the other side what the side that ended sent: what is already held and what it
    // still holds unread. A slow reader gets all of it: the flush goes on for as long as that side
    // takes bytes, and gives up only as the relay does, after idleSeconds without a byte moved,
    // when that side fails, or when shouldContinue answers false.
    void flushDerived(int from, const std::function<bool()>& shouldContinue) {
        const int to = 1 - from;
        auto& flight = flight_[from];
        bool sourceDone = false;
        for (;;) {
            if (!sourceDone && !flight.full()) {
                const auto step = flight.fill(fds_[from]);
                if (step == Step::moved) lastActivity_ = now();
                if (step == Step::endOfStream || step == Step::failed) sourceDone = true;
            }
            // Nothing was read: the side holds nothing more.
            if (!sourceDone && flight.empty()) sourceDone = true;
            if (flight.empty()) return;
            const auto written = flight.drain(fds_[to], isSocket_[to]);
            if (written == Step::failed || written == Step::endOfStream) return;
            if (written == Step::moved) lastActivity_ = now();
            if (flight.empty() && sourceDone) return;
            if (flight.empty()) continue;
            if (now() - lastActivity_ >= idleSeconds) return;
            pollfd p{fds_[to], POLLOUT, 0};
            if (::poll(&p, 1, options_.pollMilliseconds) < 0 && errno != EINTR) return;
            if (!shouldContinue()) return;
        }
    }

    int fds_[2];
    bool isSocket_[2]{false, false};
    bool spliced_ = false;
    Flight flight_[2];
    bool readable_[2]{false, false};
    bool writable_[2]{false, false};
    bool again_ = false;
    bool stalled_[2]{false, false};
    double lastActivity_ = 0;
    const Options& options_;
};

}  // namespace

void relay(int first, int second, const std::function<bool()>& shouldContinue, const Options& options) {
    Relay(first, second, options).run(shouldContinue);
}

}  // namespace zd::shared::USBRelay
