#pragma once

// Counts, through inotify, the files that any process creates in one folder or moves into it
// while the object lives, by name: an atomic replace shows as its temporary file created and then
// moved in under the final name. It watches from outside, so it counts the writes of a real
// program as well as those of the test's own process.
//
//     zd::testing::FolderWrites writes(folder.devices());
//     ... churn ...
//     EXPECT_EQ(writes.movedIn("bridge-status.json"), 0);
//     EXPECT_EQ(writes.created(), 0);

#include <sys/inotify.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace zd::testing {

class FolderWrites {
public:
    explicit FolderWrites(const std::filesystem::path& folder) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)
            throw std::runtime_error("cannot watch " + folder.string() + ": " + std::strerror(errno));
    }
    ~FolderWrites() { ::close(fd_); }
    FolderWrites(const FolderWrites&) = delete;
    FolderWrites& operator=(const FolderWrites&) = delete;

    // Files created in the folder so far, temporary ones included.
    std::size_t created() {
        collect();
        std::size_t n = 0;
        for (const auto& [name, count] : created_) n += count;
        return n;
    }
    // Times a file was moved into the folder under this name (an atomic replace of it).
    std::size_t movedIn(const std::string& name) {
        collect();
        const auto found = movedIn_.find(name);
        return found == movedIn_.end() ? 0 : found->second;
    }

private:
    void collect() {
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? std::string(event->name) : std::string();
                if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("the folder's event queue overflowed");
                if (event->mask & IN_CREATE) ++created_[name];
                if (event->mask & IN_MOVED_TO) ++movedIn_[name];
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_ = -1;
    std::map<std::string, std::size_t> created_;
    std::map<std::string, std::size_t> movedIn_;
};

}  // namespace zd::testing
