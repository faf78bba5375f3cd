#pragma once

// The controller as its own login item: switched on and off, then checked that the system really
// holds the wanted state. A switch that did not take effect is a failure naming the state reached.

#include <cstdint>
#include <string>

#include "Platform/LoginItem.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"

namespace zd::controller {

class LoginAtLaunch {
public:
    static constexpr const char* notEnabledRemedy =
        "在系统设置 → 通用 → 登录项中检查此应用；不会改动账户密码或自动登录设置。";

    LoginAtLaunch() = delete;

    // "disabled", "enabled", "requiresApproval", "notFound", or "unknown" for any other status.
    static std::string statusName(std::int32_t status);
    static std::string statusName(const platform::LoginItem& item) { return statusName(item.status()); }

    // Returns once the item's status is the wanted one; the platform's write or removal error is
    // passed on unchanged; a status that does not follow throws the ControllerFailure
    // loginItemNotEnabled naming the status reached.
    static Awaitable<void> set(Op op, bool enabled, platform::LoginItem item);
    static void setNow(bool enabled, const platform::LoginItem& item);
};

}  // namespace zd::controller
