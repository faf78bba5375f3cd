#pragma once

// The agent's reply line, failures and warning lines.
//
// A reply is "ZENDRIFT_NATIVE " + one compact JSON object + a line feed: keys in byte order, UTF-8
// written as it is, a solidus escaped as "\/", and numbers that are integral written without a
// fraction. The controller's reply parser reads exactly this.

#include <string>
#include <string_view>

#include "Support/Error.hpp"
#include "Support/FailureCode.hpp"
#include "Support/Json.hpp"

namespace zd::native {

inline constexpr std::string_view replyPrefix = "ZENDRIFT_NATIVE ";
inline constexpr std::string_view warningPrefix = "ZENDRIFT_RECOVERY_WARNING ";

// A command's failure: a code (upper snake case) and a message for people. Raised at any depth and
// turned into the failure reply once, in the dispatch.
class NativeFailure : public Error {
public:
    NativeFailure(FailureCode code, std::string message);
    FailureCode code() const { return code_; }
    const std::string& message() const { return message_; }

private:
    FailureCode code_;
    std::string message_;
};

[[noreturn]] void fail(FailureCode code, std::string message);

// The compact form of the reply rules above (also the recovery socket's lines, without prefix).
std::string encodeCompact(const Json& value);
std::string replyLine(const Json& object);
Json failureObject(std::string_view code, const std::string& message);

// "ZENDRIFT_RECOVERY_WARNING " + text + line feed; text that is not UTF-8 is replaced by a fixed one.
std::string warningLine(std::string_view text);

}  // namespace zd::native
