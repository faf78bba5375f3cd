/*
 * Decides whether a later event withdraws the removal hint, comparing Mac IDs only for a success
 * or a removal.
 */
#include "Shared/Companion/MacRemovalHint.hpp"

namespace zd::shared {

bool MacRemovalHint::shouldClear(std::string_view hintMacID, const MacRemovalHintEvent& event) {
    switch (event.kind) {
        case MacRemovalHintEvent::Kind::userInitiated: return true;
        // The hint stays even when the retry concerns the hinted Mac.
        case MacRemovalHintEvent::Kind::internalRetry: return false;
        case MacRemovalHintEvent::Kind::success:
        case MacRemovalHintEvent::Kind::removed: return event.macID == hintMacID;
    }
    return false;
}

}  // namespace zd::shared
