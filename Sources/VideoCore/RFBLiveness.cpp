/*
 * Keeps two sets of connection identities under one lock, shared by the whole process. Identities
 * are not reused, so an entry can't be mistaken for a later connection.
 */
#include "VideoCore/RFBLiveness.hpp"

namespace zd::video {

RFBLiveness& RFBLiveness::shared() {
    static auto* registry = new RFBLiveness;  // used by connection threads until the very end
    return *registry;
}

void RFBLiveness::track(const RFBConnection& c) {
    std::lock_guard guard(lock_);
    tracked_.insert(c.identity());
    down_.erase(c.identity());
}

void RFBLiveness::markDown(const RFBConnection& c) {
    std::lock_guard guard(lock_);
    // Without this check, a report arriving after forget() would leave a mark that nothing
    // removes.
    if (tracked_.count(c.identity())) down_.insert(c.identity());
}

bool RFBLiveness::isDown(const RFBConnection& c) const {
    std::lock_guard guard(lock_);
    return down_.count(c.identity()) != 0;
}

void RFBLiveness::forget(const RFBConnection& c) {
    std::lock_guard guard(lock_);
    tracked_.erase(c.identity());
    down_.erase(c.identity());
}

std::size_t RFBLiveness::trackedCount() const {
    std::lock_guard guard(lock_);
    return tracked_.size();
}

}  // namespace zd::video
