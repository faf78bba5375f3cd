/*
 * Changes the login item only when its status differs from the wanted one, then reads the status
 * again and throws if it still differs. set() runs the same steps in a coroutine that never
 * suspends on the way.
 */
#include "ZendriftController/App/LoginAtLaunch.hpp"

#include "ControllerCore/Model/Failure.hpp"

namespace zd::controller {

std::string LoginAtLaunch::statusName(std::int32_t status) {
    switch (status) {
        case platform::loginitem::notRegistered: return "disabled";
        case platform::loginitem::enabled: return "enabled";
        case platform::loginitem::requiresApproval: return "requiresApproval";
        case platform::loginitem::notFound: return "notFound";
        default: return "unknown";
    }
}

void LoginAtLaunch::setNow(bool enabled, const platform::LoginItem& item) {
    const std::string wanted = enabled ? "enabled" : "disabled";
    const auto before = statusName(item);
    if (before != wanted) {
        if (enabled)
            item.registerItem();
        else
            item.unregisterItem();
    }
    // Read anew, because a call that returns normally can still leave requiresApproval. Switching
    // off counts as reached only at notRegistered, so a lasting notFound throws as well.
    const auto reached = statusName(item);
    if (reached == wanted) return;
    throw core::ControllerFailure(FailureCode::loginItemNotEnabled, "登录启动设置尚未生效（" + reached + "）",
                                  notEnabledRemedy);
}

Awaitable<void> LoginAtLaunch::set(Op, bool enabled, platform::LoginItem item) {
    setNow(enabled, item);
    co_return;
}

}  // namespace zd::controller
