#pragma once

// The video service's one registry of paused sessions left behind by closed video sessions: it
// holds every offered session, knows which verified one is current, and ends the sessions of one
// per-device identity or all of them. No lock: it lives on the service's queue.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Support/Output.hpp"

namespace zd::video {

// What the slot needs of a session. A session must keep itself alive through its own end(), since
// ending it may drop the slot's reference to it.
template <class S>
concept HandoffSessionLike = requires(S& session, const S& held, std::string reason) {
    { held.identity() } -> std::convertible_to<std::string>;
    { held.isConnected() } -> std::same_as<bool>;
    session.end(reason);
};

template <HandoffSessionLike Session>
class HandoffSessionSlot {
public:
    using Pointer = std::shared_ptr<Session>;

    // Holding more than this many sessions is reported (and allowed).
    static constexpr std::size_t unusualCount = 3;

    const std::vector<Pointer>& sessions() const { return sessions_; }
    const Pointer& current() const { return current_; }
    const std::vector<Pointer>& verified() const { return verified_; }

    void offer(Pointer session) {
        if (!session || holds(session)) return;
        sessions_.push_back(std::move(session));
        if (sessions_.size() > unusualCount)
            output::writeLine("video handoff-sessions=" + std::to_string(sessions_.size()) + " unusual");
    }

    // A held session was verified: it becomes the most recent verified one, and current.
    void activated(const Pointer& session) {
        if (!holds(session)) return;
        remove(verified_, session);
        verified_.push_back(session);
        current_ = session;
    }

    // A session ended by itself.
    void ended(const Pointer& session) {
        remove(sessions_, session);
        remove(verified_, session);
        if (!current_ || current_ == session) current_ = verified_.empty() ? nullptr : verified_.back();
    }

    // Ends every held session of the identity, after the slot has let go of them.
    void end(const std::string& identity, const std::string& reason) {
        std::vector<Pointer> matching;
        for (const auto& s : sessions_)
            if (s->identity() == identity) matching.push_back(s);
        if (matching.empty()) return;
        for (const auto& s : matching) {
            remove(sessions_, s);
            remove(verified_, s);
        }
        if (current_ && current_->identity() == identity)
            current_ = verified_.empty() ? nullptr : verified_.back();
        for (const auto& s : matching) s->end(reason);
    }

    void endAll(const std::string& reason) {
        auto taken = std::move(sessions_);
        sessions_.clear();
        verified_.clear();
        current_ = nullptr;
        for (const auto& s : taken) s->end(reason);
    }

private:
    bool holds(const Pointer& session) const {
        return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
    }
    static void remove(std::vector<Pointer>& list, const Pointer& session) {
        list.erase(std::remove(list.begin(), list.end(), session), list.end());
    }

    std::vector<Pointer> sessions_;
    Pointer current_;
    std::vector<Pointer> verified_;
};

}  // namespace zd::video
