#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zd::controller {

// Where the model's diagnostics lines go: the process's runtime journal, or a test's list.
using JournalSink = std::function<void(std::string_view event, std::string_view detail)>;

// Records into the process-wide runtime journal.
JournalSink runtimeJournal();

// Writes a step's closing line however the step ends, cancellation and failures included; the
// detail is made at that moment.
class JournalAtExit {
public:
    JournalAtExit(JournalSink journal, std::string event, std::function<std::string()> detail)
        : journal_(std::move(journal)), event_(std::move(event)), detail_(std::move(detail)) {}
    ~JournalAtExit() { journal_(event_, detail_()); }
    JournalAtExit(const JournalAtExit&) = delete;
    JournalAtExit& operator=(const JournalAtExit&) = delete;

private:
    JournalSink journal_;
    std::string event_;
    std::function<std::string()> detail_;
};

}  // namespace zd::controller
