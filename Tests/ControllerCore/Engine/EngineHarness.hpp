/*
 * Gives the engine tests their common ground: a real transition engine joined to a scripted
 * backend and a virtual clock, plus static access to the engine's private steps. Work is run to
 * its end on the virtual runtime and comes back as a short text that a test can compare. Engine
 * and backend are separate objects, so a test can replace the engine and keep the backend with its
 * log and replies.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/ScriptedBackend.hpp"

namespace zd::core {

// Reaches the engine's private steps and state, so a rule can be tested on its own.
struct TransitionEngineTestAccess {
    static Awaitable<void> apply(TransitionEngine& engine, Op op, DriftMode mode) { return engine.apply(op, mode); }
    static void setPhase(TransitionEngine& engine, Phase phase) { engine.phase_ = phase; }
    static void setFailure(TransitionEngine& engine, std::optional<ControllerFailure> failure, bool fromObservation) {
        engine.setFailure(std::move(failure));
        // Written after setFailure so that the caller's value stands, whatever that call does to
        // the flag.
        engine.failureFromObservation_ = fromObservation;
    }
    static void setLastRequested(TransitionEngine& engine, std::optional<DriftMode> mode) {
        engine.lastRequested_ = mode;
    }
    static void publish(TransitionEngine& engine, ConnectionSnapshot s) { engine.publish(std::move(s)); }
    // Sets the flags without any work behind them, so no operation will reset them; the test has
    // to do that itself.
    static void setBusy(TransitionEngine& engine, bool busy, bool refreshing) {
        engine.isBusy_ = busy;
        engine.isRefreshing_ = refreshing;
    }
    static std::int64_t sleepRevision(const TransitionEngine& engine) { return engine.systemSleepRevision_; }
    static std::int64_t sleepNotifications(const TransitionEngine& engine) { return engine.sleepNotificationCount_; }
    static bool failureFromObservation(const TransitionEngine& engine) { return engine.failureFromObservation_; }
};

namespace test {

// An engine over a scripted backend in virtual time, with the sink's texts collected.
struct EngineHarness : ::testing::Test {
    zd::test::VirtualRuntime rt;
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>(rt.clock());
    std::vector<std::string> sunk;
    // Must stay the last member: makeEngine uses rt, backend and sunk, and the engine has to be
    // destroyed before them.
    std::unique_ptr<TransitionEngine> engine = makeEngine();

    std::unique_ptr<TransitionEngine> makeEngine(std::optional<ConnectionSnapshot> carried = std::nullopt,
                                                 double stowNotice = 1.2) {
        // The sink captures this harness, so an engine made here must not outlive it.
        return std::make_unique<TransitionEngine>(
            backend, stowNotice, [this](const std::string& text) { sunk.push_back(text); }, std::move(carried),
            rt.clock());
    }

    // A snapshot checked `age` seconds before now on the virtual wall clock.
    ConnectionSnapshot aged(ConnectionSnapshot s, double age) const {
        // s is a copy, so shared constants can be passed in; an age of 30 gives a checkedAt 30
        // seconds before the present.
        s.checkedAt = rt.wallNow().adding(-age);
        return s;
    }

    std::vector<std::string> eventTexts() const {
        std::vector<std::string> out;
        for (const auto& e : engine->events()) out.push_back(e.message);
        return out;
    }

    std::string apply(DriftMode mode) { return apply(rt.op(), mode); }
    std::string apply(Op op, DriftMode mode) {
        // Cancellations and controller failures become text; any other exception leaves this call.
        return outcome(rt, TransitionEngineTestAccess::apply(*engine, std::move(op), mode));
    }
};

using Log = std::vector<std::string>;

}  // namespace test

}  // namespace zd::core
