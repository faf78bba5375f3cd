#include "Support/JoinedThreads.hpp"

#include <atomic>

namespace zd {

bool JoinedThreads::start(std::function<void(std::stop_token)> work) {
    std::vector<Running> finished;
    {
        std::lock_guard guard(lock_);
        if (stopped_) return false;
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(*it));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        running_.push_back(Running{std::jthread([work = std::move(work), done](std::stop_token token) mutable {
                                       work(std::move(token));
                                       // What the work holds goes before it counts as done.
                                       work = nullptr;
                                       *done = true;
                                   }),
                                   done});
    }
    // Joined outside the lock; each has returned already or is about to.
    return true;
}

void JoinedThreads::stop() {
    std::vector<Running> all;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        all.swap(running_);
    }
    for (auto& r : all) r.thread.request_stop();
    // Each jthread joins as it goes.
    all.clear();
}

}  // namespace zd
