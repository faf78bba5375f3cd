#pragma once

// The control-request spool: the request the command-line tool (and through it the video service)
// writes into "requests", the controller's response under the same name in "responses", the rules
// a request must pass before anything is done, and the naming of the spool files.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

// Every command, in its fixed order.
inline constexpr std::array<std::string_view, 17> controlCommands{"mac",
                                                                  "ipad",
                                                                  "sleep",
                                                                  "status",
                                                                  "check",
                                                                  "diagnose",
                                                                  "recover",
                                                                  "restore-display",
                                                                  "enter-sidecar",
                                                                  "release-ipad",
                                                                  "disconnect-ipad",
                                                                  "test-ipad-recovery",
                                                                  "cancel-recovery",
                                                                  "login-on",
                                                                  "login-off",
                                                                  "login-status",
                                                                  "sidecar-targets"};

// Compared exactly: "Mac" is no command.
bool isControlCommand(std::string_view command);
// "ipad", "enter-sidecar" and "release-ipad": the commands that speak for one iPad.
bool isIPadTargetCommand(std::string_view command);

struct ControlRequest {
    // How far a request's creation may lie from the reader's clock: up to this much ahead...
    static constexpr double maxAheadSeconds = 5;
    // ...and stale at this age exactly.
    static constexpr double staleAfterSeconds = 30;

    Uuid id;
    Date createdAt;
    std::string command;
    bool confirmSleep = false;
    std::optional<bool> confirmRecoveryTest;
    // "initial" or a UUID: the Mac-control ownership generation the sender saw.
    std::optional<std::string> ownershipGeneration;
    std::optional<Uuid> ipadRequestID;
    std::optional<std::string> sidecarTargetID;

    // A fresh identifier, created now; the three target fields absent.
    ControlRequest(std::string command, bool confirmSleep, bool confirmRecoveryTest, Date createdAt = Date::now());

    // Throws the first ControllerFailure of the checks, in their fixed order; changes nothing.
    void validate(Date now) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ControlRequest fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const ControlRequest&, const ControlRequest&) = default;

private:
    ControlRequest() = default;
};

struct ControlResponse {
    bool success = false;
    bool demo = false;
    std::string message;
    bool busy = false;
    ConnectionSnapshot snapshot;
    std::optional<ControllerFailure> failure;
    std::optional<std::vector<Event>> events;
    std::optional<WakeRecoveryStatus> wakeRecovery;
    std::optional<bool> accessibilityAuthorized;
    std::optional<ConnectionReport> connectionReport;
    std::optional<std::string> loginItemStatus;
    std::optional<std::string> displayHotKeyStatus;
    std::optional<bool> deviceReleased;
    std::optional<bool> releasedCurrentSidecar;
    std::optional<std::vector<Device>> sidecarTargets;

    // The six base fields; the request service fills in the rest.
    ControlResponse(bool success, bool demo, std::string message, bool busy, ConnectionSnapshot snapshot,
                    std::optional<ControllerFailure> failure = std::nullopt);

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ControlResponse fromJson(const Json& j);
    Json toJson() const;
};

// The spool's folders and file names, shared by the controller and the command-line tool.
namespace ControlSpool {

inline constexpr const char* requestsFolderName = "requests";
inline constexpr const char* responsesFolderName = "responses";
// Request files of this size or more are never read.
inline constexpr std::size_t requestSizeLimit = 8192;

std::filesystem::path requestsFolder(const std::filesystem::path& storageRoot);
std::filesystem::path responsesFolder(const std::filesystem::path& storageRoot);
// The identifier in canonical upper-case text followed by ".json"; names a request and its response.
std::string fileName(const Uuid& id);

// A request file as the controller takes it: a regular file, not a link, under the size limit,
// decoding as a ControlRequest, and named exactly by its own identifier. Anything else throws
// (FileError, with kind invalidName for a name that is not its identifier's; DecodeError) and
// leaves the file where it is.
ControlRequest readRequest(const files::Directory& requests, std::string_view name);

}  // namespace ControlSpool
}  // namespace zd::core
