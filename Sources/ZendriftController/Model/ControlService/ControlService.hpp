#pragma once

// The controller's side of the control-request spool. The command-line tool (and through it the
// video service) leaves one request file in "requests"; a pass at the start of every heartbeat
// serves it against the model and leaves exactly one response of the same name in "responses".
// The service has no thread, timer, socket or state of its own: it runs inside the model's pass,
// on the main executor, and reads the model's state at the moment each step needs it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Storage/ControlRecords.hpp"
#include "Support/Async.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

class ControlService {
public:
    // Accepted requests served in one pass; files that fail their checks do not count.
    static constexpr std::size_t requestsPerPass = 8;
    // The newest engine events a reply carries.
    static constexpr std::size_t replyEventLimit = 60;
    // The most Sidecar targets a reply lists; a longer list is refused whole.
    static constexpr std::size_t targetListLimit = 12;

    // A name the tool writes requests under: the identifier in canonical upper-case text, ".json".
    static bool isRequestName(std::string_view name);
    // The listed names a pass looks at, in the order it serves them (byte order of the names,
    // which for these names is the order of the identifiers, not of creation).
    static std::vector<std::string> requestNames(std::vector<std::string> listed);
    // Whole milliseconds of a span of seconds, truncated toward zero; clamped to the 64-bit range
    // before the conversion, and 0 for a span that is not a number.
    static std::int64_t milliseconds(double seconds);

    // The dispatch's own failures.
    static core::ControllerFailure busyFailure();
    static core::ControllerFailure unknownCommandFailure();

    // Makes the pass the first step of the model's heartbeat; where the model is made.
    static void install(AppModel& model);

    // One pass (AppModel::processRequests).
    static Awaitable<void> pass(std::shared_ptr<AppModel> model);

    // The answer to any error thrown while a request is checked or served: success false, the
    // error's description as the message, the engine's busy flag and snapshot, and the error
    // itself as the failure only when it is a ControllerFailure.
    static core::ControlResponse failureReply(const AppModel& model, const std::exception_ptr& error);
    // What every written reply carries besides its command's fields: the recovery status, the
    // login item (read afresh), the hot keys, the accessibility state (not in demo mode) and the
    // newest engine events. Changes no other field.
    static void completeReply(AppModel& model, core::ControlResponse& reply);

    // Serves a validated request. Absent when the command has answered the request itself.
    static Awaitable<std::optional<core::ControlResponse>> dispatch(std::shared_ptr<AppModel> model,
                                                                   core::ControlRequest request);

    // Whether two identifiers name one iPad: both read as UUIDs and are equal, in any letter case.
    static bool sameDevice(std::string_view a, std::string_view b);

private:
    static Awaitable<void> serve(std::shared_ptr<AppModel> model, core::ControlRequest request, std::string name,
                                 std::filesystem::path responses);
    // The base fields every command reply takes from the model after the command's work.
    static core::ControlResponse engineReply(const AppModel& model, bool success, std::string message);
    static core::ControlResponse recoveryStatusReply(const AppModel& model);
    // The path that serves a word, in the dispatch's order; "UNKNOWN_COMMAND" when none does.
    static Awaitable<std::optional<core::ControlResponse>> command(std::shared_ptr<AppModel> model,
                                                                  const core::ControlRequest& request);

    // The commands.
    static Awaitable<std::optional<core::ControlResponse>> releaseIPad(std::shared_ptr<AppModel> model,
                                                                      core::ControlRequest request);
    static Awaitable<std::optional<core::ControlResponse>> sidecarTargets(std::shared_ptr<AppModel> model);
    static Awaitable<std::optional<core::ControlResponse>> statusCommand(std::shared_ptr<AppModel> model, bool check);
    static Awaitable<std::optional<core::ControlResponse>> disconnectCommand(std::shared_ptr<AppModel> model);
    static Awaitable<std::optional<core::ControlResponse>> ipadWithTarget(std::shared_ptr<AppModel> model,
                                                                         core::ControlRequest request);
    static Awaitable<std::optional<core::ControlResponse>> modeCommand(std::shared_ptr<AppModel> model,
                                                                      core::DriftMode mode);

    // Remote Sidecar entry: checks made before anything is awaited, then the body under the
    // request's connection permission and a 90 s deadline.
public:
    static constexpr double entryBudget = 90;
    static constexpr double entryWaitTimeout = 25;
    static constexpr double entryPollInterval = 1;

private:
    static Awaitable<std::optional<core::ControlResponse>> enterSidecar(std::shared_ptr<AppModel> model,
                                                                       core::ControlRequest request);
    static Awaitable<bool> entryBody(std::shared_ptr<AppModel> model, core::ControlRequest request,
                                     std::uint64_t revision, Op op);
    static Awaitable<core::WakeReadiness> entryProbe(std::shared_ptr<AppModel> model, std::uint64_t revision, Op op);

    // Recovery commands.
    static core::ControlResponse recoverCommand(AppModel& model);
    static Awaitable<std::optional<core::ControlResponse>> cancelRecoveryCommand(std::shared_ptr<AppModel> model);
    static Awaitable<std::optional<core::ControlResponse>> restoreDisplayCommand(std::shared_ptr<AppModel> model);
    static Awaitable<std::optional<core::ControlResponse>> recoveryTestCommand(std::shared_ptr<AppModel> model);

    // Login item and diagnosis.
    static Awaitable<std::optional<core::ControlResponse>> loginCommand(std::shared_ptr<AppModel> model, bool enabled);
    static core::ControlResponse loginStatusCommand(AppModel& model);
    static Awaitable<std::optional<core::ControlResponse>> diagnoseCommand(std::shared_ptr<AppModel> model);
};

}  // namespace zd::controller
