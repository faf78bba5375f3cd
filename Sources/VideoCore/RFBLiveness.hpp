#pragma once

// Which screen-sharing connections are in use and which of them went down, so that a paused
// session that inherited a connection from a closed video session can tell whether it still
// lives. Safe from any thread; the service marks and asks on its queue.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "VideoCore/RFBConnection.hpp"

namespace zd::video {

class RFBLiveness {
public:
    static RFBLiveness& shared();

    // In use from now; an old down mark goes.
    void track(const RFBConnection& connection);
    // Reported down; ignored for a connection not tracked.
    void markDown(const RFBConnection& connection);
    bool isDown(const RFBConnection& connection) const;
    // No longer in use (its owner disconnected it).
    void forget(const RFBConnection& connection);
    std::size_t trackedCount() const;

private:
    mutable std::mutex lock_;
    std::set<std::uint64_t> tracked_;
    std::set<std::uint64_t> down_;  // always within tracked_
};

}  // namespace zd::video
