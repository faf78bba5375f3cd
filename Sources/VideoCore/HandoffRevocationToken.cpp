/*
 * Ties one listener registration to two callbacks, one swapping its cancel action and one removing
 * it, with a flag that shuts off both after release.
 */
#include "VideoCore/HandoffRevocationToken.hpp"

namespace zd::video {

HandoffRevocationToken::HandoffRevocationToken(std::string identity, Replace replace, Unregister unregister)
    : identity_(std::move(identity)), replace_(std::move(replace)), unregister_(std::move(unregister)) {}

std::shared_ptr<HandoffRevocationToken> HandoffRevocationToken::forRegistration(
    const std::shared_ptr<shared::PerDeviceListenerSet>& set, const shared::PerDeviceConnections::Token& token) {
    if (!set) return nullptr;
    auto identity = set->identity(token);
    if (!identity) return nullptr;
    std::weak_ptr<shared::PerDeviceListenerSet> weak = set;
    // Both callbacks lock the set only while they run, so the token does not keep it alive. Once
    // the set is gone, install returns false and release only sets the flag.
    return std::make_shared<HandoffRevocationToken>(
        std::move(*identity),
        [weak, token](Cancel cancel) {
            const auto s = weak.lock();
            return s && s->replaceCancel(token, std::move(cancel));
        },
        [weak, token] {
            if (const auto s = weak.lock()) s->unregister(token);
        });
}

bool HandoffRevocationToken::install(Cancel cancel) {
    if (released_ || !replace_) return false;
    return replace_(std::move(cancel));
}

void HandoffRevocationToken::release() {
    if (released_) return;
    // Set before the callback runs, so a release or install made from within it has no effect.
    released_ = true;
    if (unregister_) unregister_();
}

}  // namespace zd::video
