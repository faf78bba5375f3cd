/*
 * Calls runAgent directly and captures the lines it writes through the callbacks in its context.
 * AgentTest joins a store, the platform built on it and one VirtualLoop, which is the agent's run
 * loop and the platform's scheduler at once, so a wait in runFor is what lets work queued by after
 * happen. The world lasts from one run to the next within a test, while the captured output starts
 * empty each time.
 */
#pragma once

// Runs agent commands in this process against a private display world, with a run loop whose
// clock moves only while the agent waits: the platform's delayed work (Sidecar completions,
// configurations that show late) runs on a thread of its own when its virtual time comes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimWorld/DisplayServices.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"
#include "zendrift-native/Agent/Agent.hpp"

namespace zd::native::testing {

class VirtualLoop final : public RunLoop, public sim::Scheduler {
public:
    double now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    void runFor(double seconds) override {
        // A negative duration counts as zero, so the clock cannot go back, yet work already due
        // still runs.
        const double target = now() + std::max(0.0, seconds);
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                // Equal due times fall back to queueing order, which keeps runs repeatable.
                auto next = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                    return a.due != b.due ? a.due < b.due : a.order < b.order;
                });
                // Work due exactly at the target still runs: from 1000, runFor(2) takes an entry
                // due at 1002 and leaves one due at 1002.1.
                if (next == pending_.end() || next->due > target) break;
                now_ = std::max(now_, next->due);
                work = std::move(next->work);
                pending_.erase(next);
            }
            // The mutex is free by now because the work may itself call now or after. Work it
            // queues within the target is picked up by the next pass, and the join keeps entries
            // from overlapping.
            std::thread worker([&] {
                workerThreads.push_back(std::this_thread::get_id());
                work();
            });
            worker.join();
        }
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, target);
    }

    void after(double seconds, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        pending_.push_back({now_ + std::max(0.0, seconds), order_++, std::move(work)});
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

    std::vector<std::thread::id> workerThreads;

private:
    struct Entry {
        double due;
        std::uint64_t order;
        std::function<void()> work;
    };
    std::mutex mutex_;
    double now_ = 1000;
    std::uint64_t order_ = 0;
    std::vector<Entry> pending_;
};

struct AgentRun {
    int status = -1;
    std::vector<std::string> out;
    std::vector<std::string> err;
    // The reply line's object.
    Json reply() const {
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return Json();
        const std::string& line = out.front();
        EXPECT_TRUE(line.starts_with("ZENDRIFT_NATIVE ")) << line;
        EXPECT_TRUE(line.ends_with("\n")) << line;
        // 16 is the length of the prefix with its space.
        return json::parse(std::string_view(line).substr(16));
    }
};

class AgentTest : public ::testing::Test {
protected:
    AgentTest()
        : temp(files::TemporaryDirectory::create("zdn-")),
          store(temp.path() / "sim"),
          platform(store, loop),
          context{platform, loop,
                  [this](const std::string& line) { current.out.push_back(line); },
                  [this](const std::string& line) { current.err.push_back(line); },
                  temp.path() / "agent", ::getuid(), ::getpid()} {}

    AgentRun run(std::vector<std::string> args) {
        args.insert(args.begin(), "zendrift-native");
        // Cleared first, since the context's callbacks append to this same object.
        current = AgentRun{};
        current.status = runAgent(args, context);
        // A real process would drop its lock on exit. Here the descriptor is closed by hand, and
        // set to -1 so that it is not closed twice.
        if (context.agentLock >= 0) ::close(std::exchange(context.agentLock, -1));
        return current;
    }

    sim::DisplayWorldState world() const { return store.get<sim::DisplayWorldState>(); }
    void edit(const std::function<void(sim::DisplayWorldState&)>& change) {
        store.modify<sim::DisplayWorldState>(change);
    }

    // Declaration order is construction order: store needs temp's path, platform needs store and
    // loop, and context needs them all.
    files::TemporaryDirectory temp;
    sim::SimStore store;
    VirtualLoop loop;
    sim::DisplayServices platform;
    AgentContext context;
    AgentRun current;
};

}  // namespace zd::native::testing
