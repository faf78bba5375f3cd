// Parts of the model still to come; until they are built they do nothing.
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

void AppModel::configureDisplayHotKey() {}

}  // namespace zd::controller
