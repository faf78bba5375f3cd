/*
 * Builds the controller's failures and turns other errors into them. The public ways to make one
 * end in the private constructor, which keeps the code both as an optional enum value and as text.
 * normalizeFailure() yields a failure for whatever it is given, while controllerFailure() and
 * failureCode() only recognise this type and answer absent otherwise.
 */
#include "ControllerCore/Model/Failure.hpp"

#include <system_error>

#include "Support/JsonFields.hpp"

namespace zd::core {

ControllerFailure::ControllerFailure(std::optional<FailureCode> code, std::string codeText, std::string message,
                                     std::string remedy)
    : Error(message),
      code_(code),
      codeText_(std::move(codeText)),
      message_(std::move(message)),
      remedy_(std::move(remedy)) {}

ControllerFailure::ControllerFailure(FixedFailureCode code)
    : ControllerFailure(code.text().code, std::string(json::rawValue(code.text().code)),
                        std::string(code.text().message), std::string(code.text().remedy)) {}

ControllerFailure::ControllerFailure(TextedFailureCode code, std::string message, std::string remedy)
    : ControllerFailure(code.code(), std::string(json::rawValue(code.code())), std::move(message), std::move(remedy)) {}

ControllerFailure ControllerFailure::reported(std::string code, std::string message, std::string remedy) {
    // Looked up before code is moved from. An unrecognised text leaves the enum value absent, but
    // the text itself is kept.
    const auto known = json::fromRaw<FailureCode>(code);
    return ControllerFailure(known, std::move(code), std::move(message), std::move(remedy));
}

template <class Self, class Field>
void ControllerFailure::fields(Self& self, Field&& field) {
    // code_ is left out because it follows from the text; fromJson() derives it again.
    field("code", self.codeText_);
    field("message", self.message_);
    field("remedy", self.remedy_);
}

ControllerFailure ControllerFailure::fromJson(const Json& j) {
    auto read = reported("", "", "");
    json::readFields(j, read);
    // Built again, so that the known code and what() follow the texts read.
    return reported(std::move(read.codeText_), std::move(read.message_), std::move(read.remedy_));
}

Json ControllerFailure::toJson() const {
    return json::writeFields(*this);
}

ControllerFailure normalizeFailure(const std::exception& error) {
    // A failure caught as a plain std::exception is copied whole, so its code and remedy survive.
    if (const auto* failure = dynamic_cast<const ControllerFailure*>(&error)) return *failure;
    return ControllerFailure(FailureCode::operationFailed, error.what(), operationFailedRemedy);
}

ControllerFailure normalizeFailure(std::exception_ptr error) {
    try {
        // Rethrowing a null pointer is undefined behaviour, so null skips it and ends in the same
        // generic failure as a thrown value that is no std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return normalizeFailure(e);
    } catch (...) {
        // Not an exception type at all: nothing to describe it by.
    }
    return ControllerFailure(FailureCode::operationFailed, "未知错误", operationFailedRemedy);
}

std::optional<ControllerFailure> controllerFailure(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ControllerFailure& failure) {
        return failure;
    } catch (...) {
        // Any other error has no code: absent is the answer.
    }
    return std::nullopt;
}

std::optional<FailureCode> failureCode(const std::exception_ptr& error) {
    const auto failure = controllerFailure(error);
    // Absent has three causes: no error, an error of another type, or a failure whose code text
    // this build does not know.
    return failure ? failure->code() : std::nullopt;
}

}  // namespace zd::core
