#pragma once

// A pairing window that counts what the model asks of it; `closeByPerson()` stands for the close
// button, which tells the model as the real panel does.

#include <functional>
#include <utility>

#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::testing {

class FakePairingWindow final : public controller::PairingWindowController {
public:
    int shown = 0;
    int closed = 0;

    void show() override { ++shown; }
    void close() override {
        ++closed;
        // The platform reports every close, also the ones the model asked for.
        if (handler_) handler_();
    }
    void onClosed(std::function<void()> handler) override { handler_ = std::move(handler); }
    void closeByPerson() {
        if (handler_) handler_();
    }

private:
    std::function<void()> handler_;
};

}  // namespace zd::testing
