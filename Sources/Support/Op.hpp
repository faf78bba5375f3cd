#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Support/Cancellation.hpp"
#include "Support/Clock.hpp"

namespace zd {

// The context of one asynchronous operation, passed by value as the first parameter of every
// operation that honours it: the clock it reads, an optional deadline on that clock's uptime, its
// cancellation, and the check that may veto a Sidecar connection. Copies share the cancellation;
// the with… functions give a copy that differs in one value, for a narrower scope.
//
// The cancellation is a std::stop_source: code that reacts to it registers a std::stop_callback
// on stopToken(), whose destructor waits for a reaction that is running on another thread.
class Op {
public:
    using Validator = std::function<bool()>;

    // The system clock, a fresh cancellation, no deadline, no validator.
    Op();
    explicit Op(std::shared_ptr<Clock> clock);

    Clock& clock() const { return *clock_; }
    const std::shared_ptr<Clock>& sharedClock() const { return clock_; }
    double uptime() const { return clock_->uptime(); }
    Date wall() const { return clock_->wall(); }

    // Seconds on clock().uptime(); absent when nobody bound one.
    const std::optional<double>& deadline() const { return deadline_; }
    std::stop_token stopToken() const { return scope_->source.get_token(); }
    bool isCancelled() const { return scope_->source.stop_requested(); }
    void throwIfCancelled() const;
    // Cancels this operation and every child of it; permanent, from any thread.
    void cancel() const { scope_->source.request_stop(); }
    // Empty when none is bound.
    const Validator& validator() const { return validator_; }

    // The inner value wins, even a later deadline than the outer one; absent unbinds.
    Op withDeadline(std::optional<double> deadline) const;
    Op withValidator(Validator validator) const;
    // The same values, cancelled through the given source (shared with whoever else holds it).
    Op withStopSource(std::stop_source source) const;
    // Same values, with a cancellation that this one's reaches and that can also be cancelled alone.
    Op child() const;
    // For unstructured work: keeps the clock, deadline and validator, with a fresh cancellation
    // that this operation's does not reach.
    Op detached() const;

private:
    // The source, and for a child the link that forwards its parent's cancellation; the link goes
    // with the last copy of the child.
    struct Scope {
        std::stop_source source;
        std::optional<StopCallback> parentLink;
    };

    std::shared_ptr<Clock> clock_;
    std::optional<double> deadline_;
    std::shared_ptr<Scope> scope_;
    Validator validator_;
};

}  // namespace zd
