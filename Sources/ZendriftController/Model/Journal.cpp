/*
 * Hands out a sink that looks up the shared journal for each line and drops the line without one.
 */
#include "ZendriftController/Model/Journal.hpp"

#include "ControllerCore/Storage/RuntimeJournal.hpp"

namespace zd::controller {

JournalSink runtimeJournal() {
    return [](std::string_view event, std::string_view detail) {
        if (const auto journal = core::RuntimeJournal::shared()) journal->record(event, detail);
    };
}

}  // namespace zd::controller
