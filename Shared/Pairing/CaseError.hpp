#pragma once

#include <string>
#include <string_view>

#include "Support/Error.hpp"

namespace zd::shared {

// The companion code's failures are small enumerations; each one is thrown as CaseError<E>, whose
// what() is the case's user text, found through `description(E)` in the enumeration's namespace.
// Two failures of one family are equal when their cases are.
template <class E>
class CaseError : public Error {
public:
    using Case = E;

    explicit CaseError(E c) : Error(std::string(description(c))), case_(c) {}

    E kind() const noexcept { return case_; }

    friend bool operator==(const CaseError& a, const CaseError& b) noexcept { return a.case_ == b.case_; }
    friend bool operator==(const CaseError& a, E b) noexcept { return a.case_ == b; }

private:
    E case_;
};

}  // namespace zd::shared
