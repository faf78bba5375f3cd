// Parts of the model still to come; until they are built they do nothing.
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

void AppModel::publishHandoff() {}

Awaitable<void> AppModel::heartbeat() {
    co_return;
}

void AppModel::startRecovery(core::DriftMode, std::string) {}

void AppModel::configureDisplayHotKey() {}

}  // namespace zd::controller
