#pragma once

// The controller's diagnostics log: one compact JSON object per line in
// "diagnostics/runtime.jsonl", rotated into a single previous file past its size limit. Recording
// never blocks the caller on file work and never fails; a line that cannot be written is dropped.
//
// The caller only captures its line (clocks, pid, both texts into a reused buffer); the queue cuts,
// serialises and writes. A system call on the caller's thread would cost more than all of that, so
// the queue is woken only by the first line after a rest: while lines keep coming it takes them
// every `writeInterval`, and it rests again after `restAfter` without one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Support/Clock.hpp"
#include "Support/Queue.hpp"

namespace zd::core {

class RuntimeJournal {
public:
    static constexpr std::uint64_t minimumBytes = 4096;
    static constexpr std::uint64_t defaultMaximumBytes = 524'288;
    static constexpr std::size_t eventLimit = 64;
    static constexpr std::size_t detailLimit = 512;
    static constexpr const char* queueLabel = "studio.halvek.zendrift.runtime-journal";
    static constexpr double writeInterval = 0.02;
    static constexpr double restAfter = 1.0;

    // A limit below 4096 is raised to 4096. Touches no file. The queue is one for blocking work,
    // whose clock the lines' times come from.
    RuntimeJournal(std::filesystem::path url, std::uint64_t maximumBytes, std::shared_ptr<Queue> queue);
    // Lines not yet written by then may be lost, as at the end of the process.
    ~RuntimeJournal();
    RuntimeJournal(const RuntimeJournal&) = delete;
    RuntimeJournal& operator=(const RuntimeJournal&) = delete;

    // The process's journal: the one its program installed for its run (the controller's, under
    // the storage root), or none, when lines are dropped.
    static std::shared_ptr<RuntimeJournal> shared();
    static void install(std::shared_ptr<RuntimeJournal> journal);
    // The controller's journal under the storage root of the moment, on the given queue.
    static std::shared_ptr<RuntimeJournal> standard(std::shared_ptr<Queue> queue);

    const std::filesystem::path& url() const { return url_; }
    std::uint64_t maximumBytes() const { return maximumBytes_; }

    // Returns at once; the line is written later on the journal's queue.
    void record(std::string_view event, std::string_view detail);
    // Returns at once; every line recorded before is written (or dropped) by work queued now, which
    // the runtime's shutdown still runs.
    void flush();

    // The line record() would queue (without its line feed), for a given moment.
    static std::string line(std::string_view event, std::string_view detail, int pid, double unixTime, double uptime);

private:
    struct Writer;

    std::filesystem::path url_;
    std::uint64_t maximumBytes_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Writer> writer_;
};

}  // namespace zd::core
