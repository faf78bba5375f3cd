#pragma once

#include <string>

#include "ControllerCore/Failure.hpp"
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
        return failure.code();
    }
}

}  // namespace zd::core::test
