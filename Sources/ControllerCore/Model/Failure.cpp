#include "ControllerCore/Model/Failure.hpp"

#include <system_error>

namespace zd::core {

ControllerFailure::ControllerFailure(std::string code, std::string message, std::string remedy)
    : Error(message), code_(std::move(code)), message_(std::move(message)), remedy_(std::move(remedy)) {}

ControllerFailure ControllerFailure::fromJson(const Json& j) {
    return ControllerFailure(json::req<std::string>(j, "code"), json::req<std::string>(j, "message"),
                             json::req<std::string>(j, "remedy"));
}

Json ControllerFailure::toJson() const {
    Json o = Json::object();
    json::put(o, "code", code_);
    json::put(o, "message", message_);
    json::put(o, "remedy", remedy_);
    return o;
}

ControllerFailure normalizeFailure(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const ControllerFailure*>(&error)) return *failure;
    return ControllerFailure("OPERATION_FAILED", error.what(), operationFailedRemedy);
}

ControllerFailure normalizeFailure(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return normalizeFailure(e);
    } catch (...) {
        return ControllerFailure("OPERATION_FAILED", "未知错误", operationFailedRemedy);
    }
    return ControllerFailure("OPERATION_FAILED", "未知错误", operationFailedRemedy);
}

std::optional<std::string> failureCode(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const ControllerFailure& failure) {
        return failure.code();
    } catch (...) {
    }
    return std::nullopt;
}

ControllerFailure wakeRecoveryTimeout() {
    return ControllerFailure("WAKE_RECOVERY_TIMEOUT", "唤醒恢复已达到时间上限",
                             "解锁两台设备后手动重试；检查是否有其他 Mac 连接同一 iPad。");
}

}  // namespace zd::core
