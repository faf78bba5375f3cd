#pragma once

// An unlock-display backend that tests drive: the session flag, the observation it reports (or a
// failure per call), failures of begin and connect, virtual time taken by observe and connect,
// and a log of every call with the deadline it saw.

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ControllerCore/Recovery/UnlockDisplayRecovery.hpp"
#include "Tests/Fixtures/ScriptedBackend.hpp"

namespace zd::core::test {

class FakeUnlockDisplayBackend final : public UnlockDisplayBackend {
public:
    bool ownLockedSession = true;
    UnlockDisplayObservation observation;  // what observe reports when nothing is scripted
    std::deque<std::exception_ptr> observeFailures;  // one per call, before the observation
    std::exception_ptr beginFailure;  // every begin fails while set
    std::exception_ptr connectFailure;  // every connect fails while set
    double observeSeconds = 0;
    double connectSeconds = 0;
    std::shared_ptr<Hold> connectHold;  // the next connect waits on it
    // Runs when a connect returns; a test lets the connection appear with it.
    std::function<void()> onConnected;

    std::vector<std::string> calls;
    std::vector<std::optional<double>> deadlines;  // of observe and connect
    std::vector<double> beginSeconds;

    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c == name;
        return n;
    }

    bool isOwnLockedSession() override {
        calls.push_back("isOwnLockedSession");
        return ownLockedSession;
    }
    void beginUnlockDisplay(double seconds) override {
        calls.push_back("begin");
        beginSeconds.push_back(seconds);
        if (beginFailure) std::rethrow_exception(beginFailure);
    }
    Awaitable<UnlockDisplayObservation> observeUnlockDisplay(Op op) override {
        calls.push_back("observe");
        deadlines.push_back(op.deadline());
        if (observeSeconds > 0) co_await zd::sleep(op, observeSeconds);
        if (!observeFailures.empty()) {
            auto failure = observeFailures.front();
            observeFailures.pop_front();
            std::rethrow_exception(failure);
        }
        co_return observation;
    }
    Awaitable<void> connectUnlockDisplay(Op op) override {
        calls.push_back("connect");
        deadlines.push_back(op.deadline());
        if (auto hold = std::exchange(connectHold, nullptr)) co_await hold->wait(op);
        if (connectSeconds > 0) co_await zd::sleep(op, connectSeconds);
        if (connectFailure) std::rethrow_exception(connectFailure);
        if (onConnected) onConnected();
    }
    void endUnlockDisplay() noexcept override { calls.push_back("end"); }
};

}  // namespace zd::core::test
