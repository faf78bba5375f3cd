#include "ZendriftController/Model/Journal.hpp"

#include "ControllerCore/Storage/RuntimeJournal.hpp"

namespace zd::controller {

JournalSink runtimeJournal() {
    return [](std::string_view event, std::string_view detail) { core::RuntimeJournal::shared().record(event, detail); };
}

}  // namespace zd::controller
