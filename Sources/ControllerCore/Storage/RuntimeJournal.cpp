#include "ControllerCore/Storage/RuntimeJournal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Support/Json.hpp"
#include "Support/Text.hpp"

namespace zd::core {

namespace {

// Lines captured and not yet written: both texts of each, back to back in one buffer.
struct Batch {
    struct Entry {
        std::size_t eventBytes, detailBytes;
        int pid;
        double unixTime, uptime;
    };
    std::string bytes;
    std::vector<Entry> entries;

    // Room for the lines of a busy round, touched now: a page first touched while a caller
    // captures a line costs it far more than the line.
    void prepareRoom() {
        bytes.resize(64 * 1024);
        entries.resize(1024);
        clear();
    }

    void clear() {
        // A burst far beyond the usual leaves no large buffer behind.
        constexpr std::size_t kept = 1 << 20;
        if (bytes.capacity() > kept) std::string().swap(bytes);
        if (entries.capacity() > kept / sizeof(Entry)) std::vector<Entry>().swap(entries);
        bytes.clear();
        entries.clear();
    }
};

void append(const std::filesystem::path& url, std::uint64_t limit, const std::string& text) {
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

}  // namespace

constexpr int roundsBeforeRest = static_cast<int>(RuntimeJournal::restAfter / RuntimeJournal::writeInterval + 0.5);

// Shared with the work queued for it, which may outlive the journal on a queue handed in.
struct RuntimeJournal::Writer : std::enable_shared_from_this<Writer> {
    Writer(std::filesystem::path url, std::uint64_t limit, Queue* queue)
        : url(std::move(url)), limit(limit), queue(queue) {
        captured.prepareRoom();
        writing.prepareRoom();
    }

    const std::filesystem::path url;
    const std::uint64_t limit;
    Queue* const queue;  // used only while the journal lives

    std::mutex mutex;
    Batch captured;         // guarded by mutex
    bool awake = false;     // a round is queued or its timer armed; guarded by mutex
    bool closed = false;    // the journal is gone; guarded by mutex
    int quietRounds = 0;    // guarded by mutex
    TimerHandle nextRound;  // guarded by mutex

    Batch writing;  // on the queue only

    // True when the queue has to be woken for this line.
    bool capture(std::string_view event, std::string_view detail, int pid, double unixTime, double uptime) {
        std::lock_guard lock(mutex);
        const std::size_t before = captured.bytes.size();
        try {
            captured.bytes.append(event).append(detail);
            captured.entries.push_back({event.size(), detail.size(), pid, unixTime, uptime});
        } catch (...) {
            captured.bytes.resize(before);
            throw;
        }
        return !std::exchange(awake, true);
    }

    // One round on the queue: what was captured is written, and the next round is armed unless
    // the journal has been quiet long enough to rest.
    void round() {
        {
            std::lock_guard lock(mutex);
            std::swap(captured, writing);
            if (!writing.entries.empty()) {
                quietRounds = 0;
            } else if (++quietRounds >= roundsBeforeRest) {
                quietRounds = 0;
                awake = false;
                return;
            }
            if (!closed) nextRound = queue->after(writeInterval, [self = shared_from_this()] { self->round(); });
        }
        writeAll();
    }

    // On the queue: everything captured so far.
    void drain() {
        {
            std::lock_guard lock(mutex);
            std::swap(captured, writing);
        }
        writeAll();
    }

    void writeAll() {
        std::size_t at = 0;
        for (const auto& e : writing.entries) {
            const std::string_view event(writing.bytes.data() + at, e.eventBytes);
            const std::string_view detail(event.data() + e.eventBytes, e.detailBytes);
            at += e.eventBytes + e.detailBytes;
            std::string text;
            try {
                text = line(event, detail, e.pid, e.unixTime, e.uptime) + "\n";
            } catch (...) {
                continue;  // a line that cannot be built is dropped
            }
            append(url, limit, text);
        }
        writing.clear();
    }
};

RuntimeJournal::RuntimeJournal(std::filesystem::path url, std::uint64_t maximumBytes, std::shared_ptr<Queue> queue)
    : url_(std::move(url)),
      maximumBytes_(std::max(maximumBytes, minimumBytes)),
      clock_(queue->clock()),
      queue_(std::move(queue)),
      writer_(std::make_shared<Writer>(url_, maximumBytes_, queue_.get())) {}

RuntimeJournal::~RuntimeJournal() {
    std::lock_guard lock(writer_->mutex);
    writer_->closed = true;
    writer_->nextRound.cancel();
}

namespace {

std::mutex installedMutex;
std::shared_ptr<RuntimeJournal> installedJournal;

}  // namespace

std::shared_ptr<RuntimeJournal> RuntimeJournal::shared() {
    std::lock_guard lock(installedMutex);
    return installedJournal;
}

void RuntimeJournal::install(std::shared_ptr<RuntimeJournal> journal) {
    std::lock_guard lock(installedMutex);
    installedJournal = std::move(journal);
}

std::shared_ptr<RuntimeJournal> RuntimeJournal::standard(std::shared_ptr<Queue> queue) {
    return std::make_shared<RuntimeJournal>(ControllerStorage::root() / "diagnostics" / "runtime.jsonl",
                                            defaultMaximumBytes, std::move(queue));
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
    bool wake = false;
    try {
        wake = writer_->capture(event, detail, processIdentifier(), clock_->wall().unix(), clock_->uptime());
    } catch (...) {
        return;  // no memory for the line: it is dropped
    }
    if (wake) queue_->async([writer = writer_] { writer->round(); });
}

void RuntimeJournal::flush() {
    queue_->async([writer = writer_] { writer->drain(); });
}

}  // namespace zd::core
