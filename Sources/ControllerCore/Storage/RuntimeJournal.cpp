#include "ControllerCore/Storage/RuntimeJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Json.hpp"
#include "Support/Text.hpp"

namespace zd::core {

RuntimeJournal::RuntimeJournal(std::filesystem::path url, std::uint64_t maximumBytes, std::shared_ptr<Clock> clock,
                               std::shared_ptr<Queue> queue)
    : url_(std::move(url)),
      maximumBytes_(std::max(maximumBytes, minimumBytes)),
      clock_(std::move(clock)),
      queue_(queue ? std::move(queue) : std::make_shared<Queue>(queueLabel, clock_)) {}

RuntimeJournal& RuntimeJournal::shared() {
    // Made once, safely under concurrent first use, and kept until the process ends.
    static RuntimeJournal* journal =
        new RuntimeJournal(ControllerStorage::root() / "diagnostics" / "runtime.jsonl", defaultMaximumBytes);
    return *journal;
}

std::string RuntimeJournal::line(std::string_view event, std::string_view detail, int pid, double unixTime,
                                 double uptime) {
    Json o = Json::object();
    o["detail"] = text::truncateGraphemes(text::lossyUtf8(detail), detailLimit);
    o["event"] = text::truncateGraphemes(text::lossyUtf8(event), eventLimit);
    o["pid"] = pid;
    o["time"] = unixTime;
    o["uptime"] = uptime;
    return json::dumpCompact(o);
}

void RuntimeJournal::record(std::string_view event, std::string_view detail) {
    std::string text;
    try {
        text = line(event, detail, static_cast<int>(::getpid()), clock_->wall().unix(), clock_->uptime()) + "\n";
    } catch (...) {
        return;  // a line that cannot be built is dropped
    }
    queue_->async([url = url_, limit = maximumBytes_, text = std::move(text)] { append(url, limit, text); });
}

void RuntimeJournal::flush() {
    ZD_PRECONDITION(!queue_->isCurrent(), "flush on the journal's own queue");
    queue_->sync([] {});
}

void RuntimeJournal::append(const std::filesystem::path& url, std::uint64_t limit, const std::string& text) {
    try {
        ControllerStorage::prepare(url.parent_path());
    } catch (...) {
        return;
    }
    struct stat st{};
    const std::uint64_t size = ::lstat(url.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size + text.size() > limit) {
        auto previous = url;
        previous += ".previous";
        if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return;
        if (::rename(url.c_str(), previous.c_str()) != 0 && errno != ENOENT) return;
    }
    // One write with O_APPEND, so another writer's lines are never overwritten.
    const int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace zd::core
