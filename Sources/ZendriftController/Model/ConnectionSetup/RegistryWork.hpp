#pragma once

// The setup model's registry work: a body run with the manager on the manager's serial queue,
// awaited from the main executor. For the model's own sources only.

#include <exception>
#include <memory>
#include <optional>

#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller {

template <class R>
Awaitable<R> ConnectionSetup::performRegistryOperation(std::function<R(shared::PairingRegistryManager&)> body) {
    struct Outcome {
        std::optional<R> value;
        std::exception_ptr error;
    };
    auto manager = pairingRegistry_;
    auto waiting = awaitCallback<std::shared_ptr<Outcome>>(op(), [manager, body = std::move(body)](auto done) mutable {
        manager->queue()->async([manager, body = std::move(body), done = std::move(done)]() mutable {
            auto outcome = std::make_shared<Outcome>();
            try {
                outcome->value.emplace(body(*manager));
            } catch (...) {
                outcome->error = std::current_exception();
            }
            done(outcome);
        });
    });
    const auto outcome = co_await std::move(waiting);
    if (outcome->error) std::rethrow_exception(outcome->error);
    co_return std::move(*outcome->value);
}

}  // namespace zd::controller
