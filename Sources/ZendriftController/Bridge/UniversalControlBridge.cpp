/*
 * Passes a URL from QML to the scripting as UTF-8 and returns the result.
 */
#include "ZendriftController/Bridge/UniversalControlBridge.hpp"

#include "Platform/Workspace.hpp"

namespace zd::controller {

bool UniversalControlBridge::openURL(const QString& url) const {
    return universal_.openURL(url.toStdString());
}

}  // namespace zd::controller
