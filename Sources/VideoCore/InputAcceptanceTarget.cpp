/*
 * Checks a process id in turn for existence, front place and bundle identifier, stopping at the
 * first no.
 */
#include "VideoCore/InputAcceptanceTarget.hpp"

#include <signal.h>

#include "FrontProcessBridge/FrontProcess.hpp"

namespace zd::video::InputAcceptanceTarget {

bool isFrontmost(std::optional<std::int32_t> pid) {
    // An id of 0 or below would make kill address process groups.
    if (!pid || *pid <= 1) return false;
    if (::kill(*pid, 0) != 0) return false;
    if (*pid != front::frontProcessID()) return false;
    const auto application = front::bundleIdentifier(*pid);
    return application && *application == bundleIdentifier;
}

}  // namespace zd::video::InputAcceptanceTarget
