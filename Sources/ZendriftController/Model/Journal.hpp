#pragma once

#include <functional>
#include <string_view>

namespace zd::controller {

// Where the model's diagnostics lines go: the process's runtime journal, or a test's list.
using JournalSink = std::function<void(std::string_view event, std::string_view detail)>;

// Records into the process-wide runtime journal.
JournalSink runtimeJournal();

}  // namespace zd::controller
