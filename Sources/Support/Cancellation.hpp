#pragma once

#include <exception>
#include <functional>
#include <stop_token>

namespace zd {

// Thrown when an operation stops because it was cancelled (or its connection was vetoed). It is
// deliberately not a zd::Error: catch sites that turn failures into codes must let it through.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override;
};

bool isCancellation(const std::exception_ptr& error);

// A reaction to an operation's cancellation, for code that keeps it in a member or returns it
// (std::stop_callback itself cannot move). Dropping it waits for the reaction when that is
// running on another thread, so the reaction may touch what its owner holds.
using StopCallback = std::stop_callback<std::function<void()>>;

}  // namespace zd
