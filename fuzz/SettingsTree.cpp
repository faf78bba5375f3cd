// fuzz-deps: zd_controller_model
// An arbitrary simulated settings state: decoded strictly or refused, and whatever decodes is
// walked, pressed and scanned for the keyboard section's row as a lookup attempt does it.
#include <cstddef>
#include <cstdint>

#include "SimWorld/Settings.hpp"
#include "ZendriftController/Model/UniversalControl/UniversalControl.hpp"
#include "fuzz/TryDecode.hpp"

// Builds a simulated application from the decoded state, presses the pop-up and menu buttons that
// look like the add-display control, then gathers the menus and scans them for "iPad". A row that
// is found has its mark read and is pressed too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zd::controller::UniversalControl;
    const auto j = zd::fuzz::parseJson(data, size);
    if (!j) return 0;
    const auto state = zd::fuzz::tryDecode<zd::sim::UniversalControlState>(*j);
    if (!state) return 0;
    double t = 0;
    // Time advances by 0.001 per reading, so the walks do not depend on the machine's speed.
    const auto uptime = [&t] { return t += 0.001; };
    const auto app = zd::platform::simulatedApplication(*state);
    std::vector<UniversalControl::Element> menus;
    for (const auto& window : UniversalControl::children(app, "AXWindows")) {
        for (const auto& node : UniversalControl::descendants(window, uptime)) {
            const auto role = UniversalControl::string(node, "AXRole");
            if ((role == "AXPopUpButton" || role == "AXMenuButton") && UniversalControl::looksLikeAddDisplay(node))
                (void)node.perform("AXPress");
        }
    }
    // This second walk follows the presses, so it sees the tree as they left it.
    for (const auto& node : UniversalControl::descendants(app, uptime))
        if (UniversalControl::string(node, "AXRole") == "AXMenu") menus.push_back(node);
    const auto scan = UniversalControl::scanMenus(menus, "iPad");
    if (scan.target) {
        // A target is acceptable only if the scan also counted something scoped and a keyboard
        // entry.
        if (scan.scoped == 0 || scan.keyboard == 0) __builtin_trap();
        (void)scan.target->second.attribute("AXMenuItemMarkChar");
        (void)scan.target->second.perform("AXPress");
    }
    return 0;
}
