#include "ControllerCore/Storage/ControlRecords.hpp"

#include <algorithm>

namespace zd::core {

bool isControlCommand(std::string_view command) {
    return std::find(controlCommands.begin(), controlCommands.end(), command) != controlCommands.end();
}

bool isIPadTargetCommand(std::string_view command) {
    return command == "ipad" || command == "enter-sidecar" || command == "release-ipad";
}

ControlRequest::ControlRequest(std::string c, bool sleep, bool recoveryTest, Date created)
    : id(Uuid::random()),
      createdAt(created),
      command(std::move(c)),
      confirmSleep(sleep),
      confirmRecoveryTest(recoveryTest) {}

void ControlRequest::validate(Date now) const {
    const double age = now.since(createdAt);
    // Written so that an age that is not a number counts as stale.
    if (!(age >= -maxAheadSeconds && age < staleAfterSeconds)) throw ControllerFailure(FailureCode::staleRequest);
    if (!isControlCommand(command))
        throw ControllerFailure(FailureCode::unknownCommand, "未知命令", "支持 mac、ipad、sleep、status。");
    if (ownershipGeneration &&
        (!isIPadTargetCommand(command) || (*ownershipGeneration != "initial" && !Uuid::isValid(*ownershipGeneration))))
        throw ControllerFailure(FailureCode::invalidGeneration);
    if (ipadRequestID && command != "enter-sidecar") throw ControllerFailure(FailureCode::invalidRequest);
    if (sidecarTargetID) {
        if (sidecarTargetID->size() != 36 || !Uuid::isValid(*sidecarTargetID) || !isIPadTargetCommand(command))
            throw ControllerFailure(FailureCode::invalidTarget, "随航目标无效", "请在当前 iPad 重新选择本机随航目标。");
    } else if (ipadRequestID || ownershipGeneration) {
        throw ControllerFailure(FailureCode::targetRequired);
    }
    if (command == "sleep" && !confirmSleep) throw ControllerFailure(FailureCode::sleepConfirmationRequired);
    if (command == "test-ipad-recovery" && confirmRecoveryTest != true)
        throw ControllerFailure(FailureCode::recoveryConfirmationRequired);
}

ControlRequest ControlRequest::fromJson(const Json& j) {
    ControlRequest r;
    r.id = json::req<Uuid>(j, "id");
    r.createdAt = json::req<Date>(j, "createdAt");
    r.command = json::req<std::string>(j, "command");
    r.confirmSleep = json::req<bool>(j, "confirmSleep");
    r.confirmRecoveryTest = json::opt<bool>(j, "confirmRecoveryTest");
    r.ownershipGeneration = json::opt<std::string>(j, "ownershipGeneration");
    r.ipadRequestID = json::opt<Uuid>(j, "ipadRequestID");
    r.sidecarTargetID = json::opt<std::string>(j, "sidecarTargetID");
    return r;
}

Json ControlRequest::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "createdAt", createdAt);
    json::put(o, "command", command);
    json::put(o, "confirmSleep", confirmSleep);
    json::put(o, "confirmRecoveryTest", confirmRecoveryTest);
    json::put(o, "ownershipGeneration", ownershipGeneration);
    json::put(o, "ipadRequestID", ipadRequestID);
    json::put(o, "sidecarTargetID", sidecarTargetID);
    return o;
}

ControlResponse::ControlResponse(bool s, bool d, std::string m, bool b, ConnectionSnapshot snap,
                                 std::optional<ControllerFailure> f)
    : success(s), demo(d), message(std::move(m)), busy(b), snapshot(std::move(snap)), failure(std::move(f)) {}

ControlResponse ControlResponse::fromJson(const Json& j) {
    ControlResponse r(json::req<bool>(j, "success"), json::req<bool>(j, "demo"), json::req<std::string>(j, "message"),
                      json::req<bool>(j, "busy"), json::req<ConnectionSnapshot>(j, "snapshot"),
                      json::opt<ControllerFailure>(j, "failure"));
    r.events = json::opt<std::vector<Event>>(j, "events");
    r.wakeRecovery = json::opt<WakeRecoveryStatus>(j, "wakeRecovery");
    r.accessibilityAuthorized = json::opt<bool>(j, "accessibilityAuthorized");
    r.connectionReport = json::opt<ConnectionReport>(j, "connectionReport");
    r.loginItemStatus = json::opt<std::string>(j, "loginItemStatus");
    r.displayHotKeyStatus = json::opt<std::string>(j, "displayHotKeyStatus");
    r.deviceReleased = json::opt<bool>(j, "deviceReleased");
    r.releasedCurrentSidecar = json::opt<bool>(j, "releasedCurrentSidecar");
    r.sidecarTargets = json::opt<std::vector<Device>>(j, "sidecarTargets");
    return r;
}

Json ControlResponse::toJson() const {
    Json o = Json::object();
    json::put(o, "success", success);
    json::put(o, "demo", demo);
    json::put(o, "message", message);
    json::put(o, "busy", busy);
    json::put(o, "snapshot", snapshot);
    json::put(o, "failure", failure);
    json::put(o, "events", events);
    json::put(o, "wakeRecovery", wakeRecovery);
    json::put(o, "accessibilityAuthorized", accessibilityAuthorized);
    json::put(o, "connectionReport", connectionReport);
    json::put(o, "loginItemStatus", loginItemStatus);
    json::put(o, "displayHotKeyStatus", displayHotKeyStatus);
    json::put(o, "deviceReleased", deviceReleased);
    json::put(o, "releasedCurrentSidecar", releasedCurrentSidecar);
    json::put(o, "sidecarTargets", sidecarTargets);
    return o;
}

namespace ControlSpool {

std::filesystem::path requestsFolder(const std::filesystem::path& storageRoot) {
    return storageRoot / requestsFolderName;
}

std::filesystem::path responsesFolder(const std::filesystem::path& storageRoot) {
    return storageRoot / responsesFolderName;
}

std::string fileName(const Uuid& id) {
    return id.string() + ".json";
}

ControlRequest readRequest(const files::Directory& requests, std::string_view name) {
    auto request = json::decodeText<ControlRequest>(requests.read(name, requestSizeLimit - 1));
    // Only the canonical name: the response goes under exactly the name the tool waits for.
    if (name != fileName(request.id))
        throw FileError(FileError::Kind::invalidName, requests.pathOf(name),
                        "请求文件“" + std::string(name) + "”的名称与请求标识不符");
    return request;
}

}  // namespace ControlSpool
}  // namespace zd::core
