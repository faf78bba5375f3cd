#pragma once

// Blocking calls kept off the main thread, each on a thread of its own that its owner ends: stop()
// asks every one that runs to stop (through its stop token) and waits for it, and the destructor
// does the same, so that none outlives what it reports to. After stop() nothing more starts. A
// thread that is done is joined when the next one starts.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zd {

class JoinedThreads {
public:
    JoinedThreads() = default;
    ~JoinedThreads() { stop(); }
    JoinedThreads(const JoinedThreads&) = delete;
    JoinedThreads& operator=(const JoinedThreads&) = delete;

    // Runs the work on a new thread; false (and the work dropped on the calling thread) once
    // stopped.
    bool start(std::function<void(std::stop_token)> work);
    // Any thread but one of these.
    void stop();

private:
    struct Running {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::mutex lock_;
    std::vector<Running> running_;
    bool stopped_ = false;
};

}  // namespace zd
