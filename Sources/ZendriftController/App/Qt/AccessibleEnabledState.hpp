#pragma once

namespace zd::controller {

// Qt Quick tells assistive technologies nothing about a control's enabled state, so a greyed-out
// button reads as one that can be pressed. Installed before the first view loads, this makes every
// Qt Quick item report itself disabled while it (or an item around it) is disabled, and announce
// the change when it happens.
void installAccessibleEnabledState();

}  // namespace zd::controller
