#pragma once

// Host names of a test's own: the calling thread enters a mount namespace of its own in which a
// private file lies over /etc/hosts, so that names such as "mac-mini.local" resolve to loopback
// for it and for the threads it starts (the resolver's among them) while the object lives.
// Needs CAP_SYS_ADMIN; where that is missing the object says why and tests skip.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zd::testing {

class PrivateHosts {
public:
    PrivateHosts(const std::filesystem::path& file, const std::vector<std::string>& loopbackNames) {
        std::ofstream out(file);
        out << "127.0.0.1 localhost\n";
        for (const auto& name : loopbackNames) out << "127.0.0.1 " << name << "\n";
        out.close();
        original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            why_ = std::string("no mount namespace to return to: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace of its own (needs CAP_SYS_ADMIN): ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        // Nothing mounted here reaches the namespace it came from.
        (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (::mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            why_ = std::string("the hosts file could not be laid over /etc/hosts: ") + std::strerror(errno);
    }
    ~PrivateHosts() {
        if (entered_) {
            // Lifted first, so the thread sees the real file even where it cannot go back.
            (void)::umount2("/etc/hosts", MNT_DETACH);
            (void)::setns(original_, CLONE_NEWNS);
        }
        if (original_ >= 0) ::close(original_);
    }
    PrivateHosts(const PrivateHosts&) = delete;
    PrivateHosts& operator=(const PrivateHosts&) = delete;

    bool ready() const { return entered_ && why_.empty(); }
    const std::string& whyNot() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string why_;
};

}  // namespace zd::testing
