/*
 * Builds, checks and converts the request and response records exchanged through the spool
 * folders. A request taken from disk goes through readRequest, which decodes it and ties it to its
 * file name; validate is a separate step that neither fromJson nor readRequest performs, so a
 * caller must run it before acting. Both records list their JSON fields once, in a fields template
 * that reading and writing share.
 */
#include "ControllerCore/Storage/ControlRecords.hpp"

#include <algorithm>

#include "Support/JsonFields.hpp"

namespace zd::core {

bool isControlCommand(std::string_view command) {
    return std::find(controlCommands.begin(), controlCommands.end(), command) != controlCommands.end();
}

bool isIPadTargetCommand(std::string_view command) {
    return command == "ipad" || command == "enter-sidecar" || command == "release-ipad";
}

// confirmRecoveryTest always holds a value on this path, while a decoded request may leave it
// absent.
ControlRequest::ControlRequest(std::string c, bool sleep, bool recoveryTest, Date created)
    : id(Uuid::random()),
      createdAt(created),
      command(std::move(c)),
      confirmSleep(sleep),
      confirmRecoveryTest(recoveryTest) {}

void ControlRequest::validate(Date now) const {
    // Positive when the request lies in the past. One created at second 100 passes from 95 up to,
    // but not including, 130.
    const double age = now.since(createdAt);
    // Written so that an age that is not a number counts as stale.
    if (!(age >= -maxAheadSeconds && age < staleAfterSeconds)) throw ControllerFailure(FailureCode::staleRequest);
    if (!isControlCommand(command))
        throw ControllerFailure(FailureCode::unknownCommand, "未知命令", "支持 mac、ipad、sleep、status。");
    // A generation is optional, but when given it must accompany an iPad target command and be
    // "initial" or a valid UUID.
    if (ownershipGeneration &&
        (!isIPadTargetCommand(command) || (*ownershipGeneration != "initial" && !Uuid::isValid(*ownershipGeneration))))
        throw ControllerFailure(FailureCode::invalidGeneration);
    if (ipadRequestID && command != "enter-sidecar") throw ControllerFailure(FailureCode::invalidRequest);
    // The length test admits only the 36-character form, whatever else isValid may accept.
    if (sidecarTargetID) {
        if (sidecarTargetID->size() != 36 || !Uuid::isValid(*sidecarTargetID) || !isIPadTargetCommand(command))
            throw ControllerFailure(FailureCode::invalidTarget, "随航目标无效", "请在当前 iPad 重新选择本机随航目标。");
    } else if (ipadRequestID || ownershipGeneration) {
        // A request identifier or a generation is tied to a target, so either one without it is
        // refused. A plain "ipad" with none of the three passes.
        throw ControllerFailure(FailureCode::targetRequired);
    }
    if (command == "sleep" && !confirmSleep) throw ControllerFailure(FailureCode::sleepConfirmationRequired);
    // Comparing the optional with true refuses an absent confirmation as well as an explicit
    // false.
    if (command == "test-ipad-recovery" && confirmRecoveryTest != true)
        throw ControllerFailure(FailureCode::recoveryConfirmationRequired);
}

// Self is const when writing and mutable when reading, so one list serves both directions. A field
// left out here is neither saved nor restored.
template <class Self, class Field>
void ControlRequest::fields(Self& self, Field&& field) {
    field("id", self.id);
    field("createdAt", self.createdAt);
    field("command", self.command);
    field("confirmSleep", self.confirmSleep);
    field("confirmRecoveryTest", self.confirmRecoveryTest);
    field("ownershipGeneration", self.ownershipGeneration);
    field("ipadRequestID", self.ipadRequestID);
    field("sidecarTargetID", self.sidecarTargetID);
}

ControlRequest ControlRequest::fromJson(const Json& j) {
    // The private default constructor makes no random identifier; readFields then fills the record
    // from the JSON.
    ControlRequest r = ControlRequest();
    json::readFields(j, r);
    return r;
}

Json ControlRequest::toJson() const {
    return json::writeFields(*this);
}

ControlResponse::ControlResponse(bool s, bool d, std::string m, bool b, ConnectionSnapshot snap,
                                 std::optional<ControllerFailure> f)
    : success(s), demo(d), message(std::move(m)), busy(b), snapshot(std::move(snap)), failure(std::move(f)) {}

template <class Self, class Field>
void ControlResponse::fields(Self& self, Field&& field) {
    field("success", self.success);
    field("demo", self.demo);
    field("message", self.message);
    field("busy", self.busy);
    field("snapshot", self.snapshot);
    field("failure", self.failure);
    field("events", self.events);
    field("wakeRecovery", self.wakeRecovery);
    field("accessibilityAuthorized", self.accessibilityAuthorized);
    field("connectionReport", self.connectionReport);
    field("loginItemStatus", self.loginItemStatus);
    field("displayHotKeyStatus", self.displayHotKeyStatus);
    field("deviceReleased", self.deviceReleased);
    field("releasedCurrentSidecar", self.releasedCurrentSidecar);
    field("sidecarTargets", self.sidecarTargets);
}

ControlResponse ControlResponse::fromJson(const Json& j) {
    // Placeholder values, needed because the type has no default constructor; readFields works on
    // top of them.
    ControlResponse r = ControlResponse(false, false, "", false, ConnectionSnapshot::unknownAt(Date{}));
    json::readFields(j, r);
    return r;
}

Json ControlResponse::toJson() const {
    return json::writeFields(*this);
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
    // Decoding comes first because the name can only be checked against the identifier inside. The
    // cap of 8191 keeps out files of 8192 bytes or more.
    auto request = json::decodeText<ControlRequest>(requests.read(name, requestSizeLimit - 1));
    // Only the canonical name: the response goes under exactly the name the tool waits for.
    if (name != fileName(request.id))
        throw FileError(FileError::Kind::invalidName, requests.pathOf(name),
                        "请求文件“" + std::string(name) + "”的名称与请求标识不符");
    return request;
}

}  // namespace ControlSpool
}  // namespace zd::core
