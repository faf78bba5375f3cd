#pragma once

#include <optional>
#include <utility>

namespace zd::shared::testing {

// The case a call threw as error family E, or nothing when it returned.
template <class E, class F>
std::optional<typename E::Case> caseThrown(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e.kind();
    }
    return std::nullopt;
}

// The error of family E a call threw, or nothing when it returned.
template <class E, class F>
std::optional<E> thrownAs(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace zd::shared::testing
