#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace zd {

// Thrown when an operation stops because it was cancelled (or its connection was vetoed). It is
// deliberately not a zd::Error: catch sites that turn failures into codes must let it through.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

bool isCancellation(const std::exception_ptr& error);

// A shared cancellation flag. Copies refer to the same flag; cancelling is permanent and may
// happen on any thread.
class CancelToken {
    struct State;

public:
    // Keeps a callback registered for as long as it lives.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

    private:
        friend class CancelToken;
        Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    // A fresh flag that nothing else cancels.
    CancelToken();

    // A flag that is cancelled with this one, and can also be cancelled on its own.
    CancelToken child() const;

    void cancel() const;
    bool isCancelled() const;
    void throwIfCancelled() const;

    // Runs the callback once when the flag is cancelled (at once, on this thread, when it already
    // is). It may run on whichever thread cancels, even while the registration is being dropped,
    // so it must hold only weak references.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

    friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace zd
