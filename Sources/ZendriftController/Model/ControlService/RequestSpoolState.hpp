#pragma once

// What the control-request service remembers from one pass over the spool to the next: whether a
// pass runs, the requests it could not remove or not read, and the sweep of old responses. The
// model keeps one for its life; only the service's pass changes it.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ControllerCore/Storage/ResponseHousekeeping.hpp"
#include "Support/SafeFile.hpp"

namespace zd::controller {

class RequestSpoolState {
public:
    bool processing() const { return processing_; }
    // False, and nothing changes, while another pass runs.
    [[nodiscard]] bool beginPass() {
        if (processing_) return false;
        processing_ = true;
        return true;
    }
    void endPass() { processing_ = false; }

    // Forgets what it knew of every name no longer listed.
    void keepListed(const std::function<bool(const std::string&)>& isListed) {
        std::erase_if(unremoved_, [&](const std::string& name) { return !isListed(name); });
        std::erase_if(undecodable_, [&](const auto& entry) { return !isListed(entry.first); });
    }
    // A request served once whose file could not be removed is skipped while its name is listed;
    // a file that is no request is skipped while it keeps the stamp it had when it was read.
    bool skips(const std::string& name, const std::optional<files::FileStamp>& stamp) const {
        if (unremoved_.contains(name)) return true;
        const auto known = undecodable_.find(name);
        return known != undecodable_.end() && known->second == stamp;
    }
    void markUnremoved(const std::string& name) { unremoved_.insert(name); }
    void markUndecodable(const std::string& name, const files::FileStamp& stamp) { undecodable_[name] = stamp; }
    void forgetUndecodable(const std::string& name) { undecodable_.erase(name); }

    core::ResponseHousekeeping& housekeeping() { return housekeeping_; }
    const core::ResponseHousekeeping& housekeeping() const { return housekeeping_; }

private:
    bool processing_ = false;
    std::set<std::string> unremoved_;
    std::map<std::string, files::FileStamp> undecodable_;
    core::ResponseHousekeeping housekeeping_{core::ResponseHousekeeping::controllerInterval};
};

}  // namespace zd::controller
