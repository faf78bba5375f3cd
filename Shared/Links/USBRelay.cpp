#include "Shared/Links/USBRelay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Support/Clock.hpp"

namespace zd::shared::USBRelay {
namespace {

// Bytes waiting to be written to one descriptor, consumed from the front.
class Pending {
public:
    std::size_t size() const { return end_ - start_; }
    bool empty() const { return end_ == start_; }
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

enum class Step { ok, endOfStream, failed };

bool transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

class Relay {
public:
    Relay(int first, int second, const Options& options) : fds_{first, second}, options_(options) {
        for (int i = 0; i < 2; ++i) {
            struct stat st {};
            isSocket_[i] = ::fstat(fds_[i], &st) == 0 && S_ISSOCK(st.st_mode);
            const int flags = ::fcntl(fds_[i], F_GETFL);
            if (flags >= 0) (void)::fcntl(fds_[i], F_SETFL, flags | O_NONBLOCK);
        }
    }

    void run(const std::function<bool()>& shouldContinue) {
        lastActivity_ = now();
        if (!shouldContinue()) return;
        for (;;) {
            if (now() - lastActivity_ >= idleSeconds) return;
            pollfd p[2]{};
            for (int i = 0; i < 2; ++i) {
                p[i].fd = fds_[i];
                if (pending_[1 - i].size() < maximumPending) p[i].events |= POLLIN;
                if (!pending_[i].empty()) p[i].events |= POLLOUT;
            }
            if (::poll(p, 2, options_.pollMilliseconds) < 0) {
                if (errno == EINTR && shouldContinue()) continue;
                return;
            }
            bool closed[2]{false, false};
            for (int i = 0; i < 2; ++i) {
                const short events = p[i].revents;
                const bool hungUp = events & POLLHUP;
                if (events & POLLNVAL) return;
                if ((events & POLLOUT) && !writePending(i) && !hungUp) return;
                if (events & (POLLIN | POLLHUP)) {
                    const auto step = drainOne(i);
                    // The end of the stream is handled like a hang-up, so that what this side sent
                    // before it still reaches the other side.
                    if (step == Step::endOfStream)
                        closed[i] = true;
                    else if (step == Step::failed && !hungUp)
                        return;
                }
                if (hungUp) closed[i] = true;
                if ((events & POLLERR) && !hungUp) return;
            }
            if (closed[0]) flushDerived(0);
            if (closed[1]) flushDerived(1);
            if (closed[0] || closed[1]) return;
            if (!shouldContinue()) return;
        }
    }

private:
    double now() const { return options_.uptime ? options_.uptime() : systemClock()->uptime(); }

    bool writePending(int i) {
        auto& buffer = pending_[i];
        if (buffer.empty()) return true;
        const auto n = isSocket_[i] ? ::send(fds_[i], buffer.data(), buffer.size(), MSG_NOSIGNAL)
                                    : ::write(fds_[i], buffer.data(), buffer.size());
        if (n > 0) {
            buffer.consume(static_cast<std::size_t>(n));
            lastActivity_ = now();
            return true;
        }
        if (n == 0) return false;
        return transient(errno);
    }

    Step drainOne(int i) {
        auto& buffer = pending_[1 - i];
        if (buffer.size() >= maximumPending) return Step::ok;
        const auto room = std::min(maximumRead, maximumPending - buffer.size());
        const auto n = ::read(fds_[i], buffer.reserve(room), room);
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
            lastActivity_ = now();
            return Step::ok;
        }
        if (n == 0) return Step::endOfStream;
        return transient(errno) ? Step::ok : Step::failed;
    }

    // Hands on to the other side what the side that ended sent: what is already read and what it
    // still holds unread, within the flush time.
    void flushDerived(int from) {
        const int to = 1 - from;
        auto& buffer = pending_[to];
        bool sourceDone = false;
        const double deadline = now() + flushSeconds;
        while (now() < deadline) {
            if (!sourceDone && buffer.size() < maximumPending && drainOne(from) != Step::ok) sourceDone = true;
            if (!sourceDone && buffer.empty()) {
                // Nothing was read: the side holds nothing more.
                sourceDone = true;
            }
            if (buffer.empty()) return;
            if (!writePending(to)) return;
            if (buffer.empty() && sourceDone) return;
            if (buffer.empty()) continue;
            pollfd p{fds_[to], POLLOUT, 0};
            const int r = ::poll(&p, 1, flushPollMilliseconds);
            if (r == 0) return;
            if (r < 0 && errno != EINTR) return;
        }
    }

    int fds_[2];
    bool isSocket_[2]{false, false};
    Pending pending_[2];
    double lastActivity_ = 0;
    const Options& options_;
};

}  // namespace

void relay(int first, int second, const std::function<bool()>& shouldContinue, const Options& options) {
    Relay(first, second, options).run(shouldContinue);
}

}  // namespace zd::shared::USBRelay
