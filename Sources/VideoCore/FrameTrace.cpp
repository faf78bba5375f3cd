/*
 * Appends stage times to a file as text lines, each formatted on the stack and handed over in one
 * write. The descriptor is the only state and does not change after opening, so the calls need no
 * lock.
 */
#include "VideoCore/FrameTrace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zd::video {

namespace {

long long traceNanos(FrameTrace::Time t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<FrameTrace> FrameTrace::fromEnvironment() {
    const char* path = std::getenv(environmentKey);
    if (!path || !*path) return nullptr;
    // Append mode puts each write at the file's end, so lines from several threads do not
    // overwrite each other. A path whose last part is a symbolic link is refused.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    return std::shared_ptr<FrameTrace>(new FrameTrace(fd));
}

FrameTrace::~FrameTrace() {
    ::close(fd_);
}

void FrameTrace::update(Time arrived) const {
    char line[48];
    const int n = std::snprintf(line, sizeof line, "update %lld\n", traceNanos(arrived));
    if (n > 0) (void)!::write(fd_, line, static_cast<std::size_t>(n));
}

void FrameTrace::copy(Time start, Time end) const {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "copy %lld %lld\n", traceNanos(start), traceNanos(end));
    if (n > 0) (void)!::write(fd_, line, static_cast<std::size_t>(n));
}

void FrameTrace::frame(const Frame& f) const {
    // Fits the longest line: 6 characters, a 20-digit number, ten times of up to 21 with their
    // space, the newline and the terminator make 238. A time left unset prints as 0.
    char line[256];
    const int n = std::snprintf(line, sizeof line, "frame %llu %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld\n",
                                static_cast<unsigned long long>(f.number), traceNanos(f.asked), traceNanos(f.updated),
                                traceNanos(f.copyStart), traceNanos(f.copyEnd), traceNanos(f.queued),
                                traceNanos(f.started), traceNanos(f.encoded), traceNanos(f.completed),
                                traceNanos(f.sent), traceNanos(f.acked));
    if (n > 0) (void)!::write(fd_, line, static_cast<std::size_t>(n));
}

}  // namespace zd::video
