#pragma once

// A controller backend that tests drive: per operation a queue of scripted replies (a snapshot, a
// failure, a pause the test releases, virtual time taken), and a log of every call with its
// arguments and the operation context it saw. When an operation's queue is empty it succeeds, and
// inspect answers `state`, stamped with the current wall-clock time.
//
//     auto backend = std::make_shared<ScriptedBackend>(rt.clock());
//     backend->state = ScriptedBackend::snapshot(LinkState::connected, LinkState::disconnected, true, true);
//     backend->script(BackendCall::setSidecar, Reply::fail(someFailure));
//     auto hold = backend->hold(BackendCall::requestSleep);     // the next requestSleep waits
//     ... zd::testing::advanceUntil(rt, [&] { return hold->reached(); }); engine.systemWillSleep(); hold->release();
//     EXPECT_EQ(backend->log(), (std::vector<std::string>{"preflight(sleep)", "inspect(false)", ...}));

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ControllerCore/Engine/ControllerBackend.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "Support/Async.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::core::test {

enum class BackendCall { preflight, inspect, prepareDisplay, setSidecar, configureLayout, setUniversal, requestSleep, settle };

// Holds one scripted call until the test releases it; cancelling the call's operation ends the
// wait with Cancelled.
class Hold {
public:
    // The call has arrived at the hold (and may still be waiting on it).
    bool reached() const { return reached_; }
    bool released() const { return wakeup_->hasFired(); }
    void release() { wakeup_->fire(); }

    Awaitable<void> wait(Op op) {
        reached_ = true;
        std::weak_ptr<Wakeup> weak = wakeup_;
        std::stop_callback registration(op.stopToken(), [weak] {
            if (auto w = weak.lock()) w->fire();
        });
        co_await waitFor(wakeup_);
        op.throwIfCancelled();
    }

private:
    bool reached_ = false;
    std::shared_ptr<Wakeup> wakeup_ = Wakeup::make();
};

// One scripted answer to one call.
struct Reply {
    std::optional<ConnectionSnapshot> snapshot;  // inspect only; stamped when it is returned
    std::exception_ptr error;
    std::shared_ptr<Hold> hold;
    double seconds = 0;  // virtual time the call takes (cancellation ends it)
    std::function<void()> effect;  // runs as the call begins

    static Reply ok() { return {}; }
    static Reply with(ConnectionSnapshot s) {
        Reply r;
        r.snapshot = std::move(s);
        return r;
    }
    template <class E>
    static Reply fail(E error) {
        Reply r;
        r.error = std::make_exception_ptr(std::move(error));
        return r;
    }
    static Reply held(std::shared_ptr<Hold> h) {
        Reply r;
        r.hold = std::move(h);
        return r;
    }
    Reply& taking(double s) {
        seconds = s;
        return *this;
    }
    Reply& then(std::function<void()> f) {
        effect = std::move(f);
        return *this;
    }
    Reply& holding(std::shared_ptr<Hold> h) {
        hold = std::move(h);
        return *this;
    }
};

class ScriptedBackend final : public ControllerBackend {
public:
    struct Call {
        BackendCall which;
        std::string text;  // "setSidecar(true)"
        std::optional<double> deadline;
        bool validatorBound = false;
    };

    explicit ScriptedBackend(std::shared_ptr<Clock> clock)
        : state(snapshot(LinkState::disconnected, LinkState::disconnected, true, false)), clock_(std::move(clock)) {}

    // A snapshot for scripts; checkedAt is set when a call returns it.
    static ConnectionSnapshot snapshot(LinkState sidecar, LinkState universal, bool virtualReady, bool layoutReady) {
        return ConnectionSnapshot(sidecar, universal, virtualReady, layoutReady, Date{});
    }
    static ConnectionSnapshot macVerified() {
        return snapshot(LinkState::connected, LinkState::disconnected, true, true);
    }
    static ConnectionSnapshot ipadVerified() {
        return snapshot(LinkState::disconnected, LinkState::connected, true, false);
    }

    // What inspect answers when nothing is scripted.
    ConnectionSnapshot state;
    // Called for every call as it begins, after it is logged.
    std::function<void(const Call&)> onCall;

    void script(BackendCall which, Reply reply) { scripts_[which].push_back(std::move(reply)); }
    void scriptSnapshots(std::initializer_list<ConnectionSnapshot> snapshots) {
        for (const auto& s : snapshots) script(BackendCall::inspect, Reply::with(s));
    }
    // The next call of the operation waits until the returned hold is released.
    std::shared_ptr<Hold> hold(BackendCall which) {
        auto h = std::make_shared<Hold>();
        script(which, Reply::held(h));
        return h;
    }
    std::size_t pending(BackendCall which) const {
        auto it = scripts_.find(which);
        return it == scripts_.end() ? 0 : it->second.size();
    }

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& c : calls_) out.push_back(c.text);
        return out;
    }
    std::size_t count(BackendCall which) const {
        std::size_t n = 0;
        for (const auto& c : calls_) n += c.which == which;
        return n;
    }
    void clearLog() { calls_.clear(); }

    Awaitable<void> preflight(Op op, DriftMode mode) override {
        co_await perform(op, BackendCall::preflight, "preflight(" + std::string(rawValue(mode)) + ")");
    }
    Awaitable<ConnectionSnapshot> inspect(Op op, bool probeUniversal) override {
        Reply reply = co_await perform(op, BackendCall::inspect, flagged("inspect", probeUniversal));
        ConnectionSnapshot s = reply.snapshot ? *reply.snapshot : state;
        s.checkedAt = clock_->wall();
        co_return s;
    }
    Awaitable<void> prepareDisplay(Op op) override { co_await perform(op, BackendCall::prepareDisplay, "prepareDisplay"); }
    Awaitable<void> setSidecar(Op op, bool on) override {
        co_await perform(op, BackendCall::setSidecar, flagged("setSidecar", on));
    }
    Awaitable<void> configureLayout(Op op) override {
        co_await perform(op, BackendCall::configureLayout, "configureLayout");
    }
    Awaitable<void> setUniversal(Op op, bool on) override {
        co_await perform(op, BackendCall::setUniversal, flagged("setUniversal", on));
    }
    Awaitable<void> requestSleep(Op op) override { co_await perform(op, BackendCall::requestSleep, "requestSleep"); }
    Awaitable<void> settle(Op op) override { co_await perform(op, BackendCall::settle, "settle"); }

private:
    static std::string flagged(const char* name, bool flag) {
        return std::string(name) + (flag ? "(true)" : "(false)");
    }

    Awaitable<Reply> perform(Op op, BackendCall which, std::string text) {
        calls_.push_back(Call{which, std::move(text), op.deadline(), static_cast<bool>(op.validator())});
        if (onCall) onCall(calls_.back());
        Reply reply;
        if (auto it = scripts_.find(which); it != scripts_.end() && !it->second.empty()) {
            reply = std::move(it->second.front());
            it->second.pop_front();
        }
        if (reply.effect) reply.effect();
        if (reply.hold) co_await reply.hold->wait(op);
        if (reply.seconds > 0) co_await zd::sleep(op, reply.seconds);
        if (reply.error) std::rethrow_exception(reply.error);
        co_return reply;
    }

    std::shared_ptr<Clock> clock_;
    std::map<BackendCall, std::deque<Reply>> scripts_;
    std::vector<Call> calls_;
};

// The link states tests script most.
namespace links {
inline const ConnectionSnapshot sidecarDown =
    ScriptedBackend::snapshot(LinkState::disconnected, LinkState::disconnected, true, false);
// Sidecar up without the layout: not yet Mac mode.
inline const ConnectionSnapshot sidecarUp =
    ScriptedBackend::snapshot(LinkState::connected, LinkState::disconnected, true, false);
inline const ConnectionSnapshot universalUp =
    ScriptedBackend::snapshot(LinkState::disconnected, LinkState::connected, true, false);
inline const ConnectionSnapshot universalUnknown =
    ScriptedBackend::snapshot(LinkState::disconnected, LinkState::unknown, true, false);
inline const ConnectionSnapshot mac = ScriptedBackend::macVerified();
inline const ConnectionSnapshot ipad = ScriptedBackend::ipadVerified();
// A backend failure that means nothing to the engine's rules.
inline const auto nativeFailed = ControllerFailure::reported("NATIVE_FAILED", "原生助手失败", "r");
}  // namespace links

}  // namespace zd::core::test
