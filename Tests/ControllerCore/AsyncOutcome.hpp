#pragma once

#include <optional>
#include <string>

#include "ControllerCore/Model/Failure.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::core::test {

// How a piece of work ended in virtual time: "ok", "CANCELLED", or the code of its ControllerFailure.
template <class T>
std::string outcome(zd::test::VirtualRuntime& rt, Awaitable<T> work) {
    try {
        rt.run(std::move(work));
        return "ok";
    } catch (const Cancelled&) {
        return "CANCELLED";
    } catch (const ControllerFailure& failure) {
        return failure.codeText();
    }
}

// The ControllerFailure the work ends with; absent when it ends any other way.
template <class T>
std::optional<ControllerFailure> failureOf(zd::test::VirtualRuntime& rt, Awaitable<T> work) {
    try {
        rt.run(std::move(work));
    } catch (const ControllerFailure& failure) {
        return failure;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace zd::core::test
