#pragma once

#include <exception>
#include <optional>
#include <string>

#include "Support/Error.hpp"
#include "Support/Json.hpp"

namespace zd::core {

// The controller's one error type: a stable code, what went wrong and what the user should do.
// what() is the message, never the code.
class ControllerFailure : public Error {
public:
    ControllerFailure(std::string code, std::string message, std::string remedy);

    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& remedy() const { return remedy_; }
    const std::string& errorDescription() const { return message_; }

    static ControllerFailure fromJson(const Json& j);
    Json toJson() const;

private:
    std::string code_;
    std::string message_;
    std::string remedy_;
};

inline constexpr const char* operationFailedRemedy = "检查诊断记录，然后重试。";

// Any error as a ControllerFailure: a ControllerFailure unchanged, anything else "OPERATION_FAILED"
// with the error's own description.
ControllerFailure normalizeFailure(const std::exception& error);
ControllerFailure normalizeFailure(std::exception_ptr error);

// The code of the error when it is a ControllerFailure; absent for any other error.
std::optional<std::string> failureCode(const std::exception_ptr& error);

// The failure that ends every bounded operation whose deadline has passed.
ControllerFailure wakeRecoveryTimeout();

}  // namespace zd::core
