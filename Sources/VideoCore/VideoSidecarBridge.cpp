#include "VideoCore/VideoSidecarBridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "Platform/ChildProcess.hpp"
#include "Platform/ConsoleSession.hpp"
#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/FailureCode.hpp"

namespace zd::video {

namespace {

// The controller's failure codes that the iPad is told as they are; any other is the fallback.
constexpr std::array sidecarBridgeEntryCodes{FailureCode::sessionLocked,      FailureCode::busy,
                                             FailureCode::connectionNotReady, FailureCode::ownershipNotReady,
                                             FailureCode::releaseUnverified,  FailureCode::targetRequired,
                                             FailureCode::targetUnavailable,  FailureCode::targetMismatch,
                                             FailureCode::invalidTarget};

constexpr std::array sidecarBridgeIPadModeCodes{FailureCode::sessionLocked,
                                                FailureCode::busy,
                                                FailureCode::ownershipNotReady,
                                                FailureCode::targetRequired,
                                                FailureCode::targetMismatch,
                                                FailureCode::invalidTarget,
                                                FailureCode::ucDisabled,
                                                FailureCode::ucUnsupported,
                                                FailureCode::ucBasicsUnavailable,
                                                FailureCode::ucUnreadable,
                                                FailureCode::ucTargetNotFound,
                                                FailureCode::ucClickFailed,
                                                FailureCode::ucNotVerified,
                                                FailureCode::accessibilityRequired,
                                                FailureCode::accessibilityUnavailable,
                                                FailureCode::sidecarStillActive,
                                                FailureCode::setupRequired,
                                                FailureCode::unknownCommand,
                                                FailureCode::invalidRequest};

// A key of the reply's object counts only with the type asked for.
const Json* sidecarBridgeMember(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool sidecarBridgeIsTrue(const Json& object, const char* key) {
    const auto* v = sidecarBridgeMember(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

bool sidecarBridgeIsFalse(const Json& object, const char* key) {
    const auto* v = sidecarBridgeMember(object, key);
    return v && v->is_boolean() && !v->get<bool>();
}

bool sidecarBridgeTextIs(const Json& object, const char* key, std::string_view expected) {
    const auto* v = sidecarBridgeMember(object, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

const Json& sidecarBridgeSnapshot(const Json& reply) {
    static const Json none;
    const auto* v = sidecarBridgeMember(reply, "snapshot");
    return v && v->is_object() ? *v : none;
}

// A successful answer of a controller that is not in demo mode.
bool sidecarBridgeLiveSuccess(const Json& reply) {
    return sidecarBridgeIsTrue(reply, "success") && sidecarBridgeIsFalse(reply, "demo");
}

template <std::size_t N>
std::string sidecarBridgeReason(const SidecarToolReply& reply, const std::array<FailureCode, N>& codes,
                                std::string fallback) {
    if (!reply) return fallback;
    const auto* failure = sidecarBridgeMember(*reply, "failure");
    if (!failure || !failure->is_object()) return fallback;
    const auto* code = sidecarBridgeMember(*failure, "code");
    if (!code || !code->is_string()) return fallback;
    const auto& text = code->get_ref<const std::string&>();
    const auto known = json::fromRaw<FailureCode>(text);
    return known && std::find(codes.begin(), codes.end(), *known) != codes.end() ? text : fallback;
}

// The generation and the target, checked before any tool runs.
std::optional<std::string> sidecarBridgeTarget(const std::optional<std::string>& generation,
                                               std::string_view targetID, std::string& failure) {
    if (!generation || !shared::MacControlOwnership::validGeneration(*generation)) {
        failure = json::rawValue(FailureCode::ownershipNotReady);
        return std::nullopt;
    }
    const auto target = targetID.size() == 36 ? Uuid::parse(targetID) : std::nullopt;
    if (!target) {
        failure = json::rawValue(FailureCode::targetRequired);
        return std::nullopt;
    }
    return target->string();
}

double sidecarBridgeNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the tool to its end or to its time-out and grace; the output read, at most one byte past the
// limit, or none when it could not run.
std::optional<std::string> sidecarBridgeRun(const std::filesystem::path& helper,
                                            const std::vector<std::string>& arguments, double timeout,
                                            double grace) {
    const auto tool = VideoSidecarBridge::controllerCLI(helper);
    if (!tool || ::access(tool->c_str(), X_OK) != 0) return std::nullopt;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    std::optional<ChildProcess> child;
    try {
        SpawnOptions options;
        options.executable = *tool;
        options.arguments = arguments;
        options.standardOutput = pipeFds[1];
        child.emplace(ChildProcess::spawn(options));
    } catch (const std::exception&) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    ::close(pipeFds[1]);

    // Until the time-out the tool runs; then it is asked to stop; after the grace its group is killed.
    enum class Stage { running, asked, killed };
    auto stage = Stage::running;
    const double start = sidecarBridgeNow();
    const auto nextBoundary = [&] { return start + timeout + (stage == Stage::running ? 0 : grace); };
    const auto moveOn = [&] {
        if (sidecarBridgeNow() < nextBoundary()) return;
        if (stage == Stage::running) {
            child->signal(SIGTERM);
            stage = Stage::asked;
        } else if (stage == Stage::asked) {
            child->signal(SIGKILL);
            stage = Stage::killed;
        }
    };

    std::string output;
    std::array<char, 16384> buffer{};
    while (stage != Stage::killed) {
        moveOn();
        if (stage == Stage::killed) break;
        const double wait = std::max(0.0, nextBoundary() - sidecarBridgeNow());
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::ceil(wait * 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const auto n = ::read(pipeFds[0], buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the end of the output
        const auto room = sidecar_reply::outputLimit + 1 - std::min(output.size(), sidecar_reply::outputLimit + 1);
        output.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), room));
    }
    while (stage != Stage::killed && !child->hasExited()) {
        moveOn();
        if (stage == Stage::killed) break;
        child->waitForExit(std::max(0.0, nextBoundary() - sidecarBridgeNow()));
    }
    child->reap();
    ::close(pipeFds[0]);
    return output;
}

}  // namespace

namespace sidecar_reply {

SidecarToolReply parse(std::string_view output) {
    if (output.size() > outputLimit) return std::nullopt;
    Json value;
    try {
        value = json::parse(output);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    return value;
}

SidecarEntryOutcome entry(const SidecarToolReply& reply) {
    SidecarEntryOutcome out;
    out.reason = sidecarBridgeReason(reply, sidecarBridgeEntryCodes, "sidecar_failed");
    if (!reply) return out;
    const auto& snapshot = sidecarBridgeSnapshot(*reply);
    out.connected = sidecarBridgeLiveSuccess(*reply) && sidecarBridgeTextIs(snapshot, "sidecar", "connected") &&
                    sidecarBridgeIsTrue(snapshot, "layoutReady");
    return out;
}

SidecarReleaseOutcome release(const SidecarToolReply& reply) {
    SidecarReleaseOutcome out;
    out.reason = sidecarBridgeReason(reply, sidecarBridgeEntryCodes, "sidecar_failed");
    if (!reply) return out;
    out.released = sidecarBridgeLiveSuccess(*reply) && sidecarBridgeIsTrue(*reply, "deviceReleased") &&
                   sidecarBridgeTextIs(sidecarBridgeSnapshot(*reply), "sidecar", "disconnected");
    out.releasedCurrentSidecar = out.released && sidecarBridgeIsTrue(*reply, "releasedCurrentSidecar");
    return out;
}

bool ipadModeVerified(const SidecarToolReply& reply) {
    if (!reply) return false;
    const auto& snapshot = sidecarBridgeSnapshot(*reply);
    return sidecarBridgeLiveSuccess(*reply) && sidecarBridgeTextIs(snapshot, "sidecar", "disconnected") &&
           sidecarBridgeTextIs(snapshot, "universal", "connected");
}

std::string ipadModeReason(const SidecarToolReply& reply) {
    if (ipadModeVerified(reply)) return "";
    return sidecarBridgeReason(reply, sidecarBridgeIPadModeCodes, "ipad_mode_failed");
}

SidecarTargetsOutcome targets(const SidecarToolReply& reply) {
    SidecarTargetsOutcome out;
    const Json* list = reply ? sidecarBridgeMember(*reply, "sidecarTargets") : nullptr;
    bool allMaps = list && list->is_array();
    if (allMaps)
        for (const auto& entry : *list) {
            if (!entry.is_object()) allMaps = false;
            else
                for (const auto& [key, value] : entry.items())
                    if (!value.is_string()) allMaps = false;
        }
    if (!reply || !sidecarBridgeLiveSuccess(*reply) || !allMaps) {
        out.reason = json::rawValue(FailureCode::targetListUnavailable);
        return out;
    }
    std::vector<shared::SidecarTarget> found;
    bool skipped = false;
    for (const auto& entry : *list) {
        const auto id = entry.find("id");
        const auto name = entry.find("name");
        if (id == entry.end() || name == entry.end()) {
            skipped = true;
            continue;
        }
        found.push_back({id->get<std::string>(), name->get<std::string>()});
    }
    if (skipped || !shared::SidecarTarget::validList(found)) {
        out.reason = json::rawValue(FailureCode::invalidTargetList);
        return out;
    }
    out.targets = std::move(found);
    return out;
}

}  // namespace sidecar_reply

VideoSidecarBridge::VideoSidecarBridge(std::filesystem::path helper, Timeouts timeouts)
    : helper_(std::move(helper)), timeouts_(timeouts) {}

std::optional<std::filesystem::path> VideoSidecarBridge::controllerCLI(const std::filesystem::path& helper) {
    const auto services = helper.parent_path();
    const auto resources = services.parent_path();
    const auto contents = resources.parent_path();
    if (helper.filename() != "zendrift-video" || services.filename() != "ConnectionServices" ||
        resources.filename() != "Resources" || contents.filename() != "Contents")
        return std::nullopt;
    return contents / "MacOS" / "zendriftctl";
}

VideoSidecarBridge::Request VideoSidecarBridge::entryRequest(const std::optional<std::string>& generation,
                                                             const Uuid& requestID, std::string_view targetID) {
    Request r;
    if (const auto target = sidecarBridgeTarget(generation, targetID, r.failure))
        r.arguments = {"enter-sidecar", "--ownership-generation", *generation, "--ipad-target", *target,
                       "--ipad-request", requestID.string()};
    return r;
}

VideoSidecarBridge::Request VideoSidecarBridge::releaseRequest(const std::optional<std::string>& generation,
                                                               std::string_view targetID) {
    Request r;
    if (const auto target = sidecarBridgeTarget(generation, targetID, r.failure))
        r.arguments = {"release-ipad", "--ownership-generation", *generation, "--ipad-target", *target};
    return r;
}

VideoSidecarBridge::Request VideoSidecarBridge::ipadModeRequest(const std::optional<std::string>& generation,
                                                                std::string_view targetID) {
    Request r;
    if (const auto target = sidecarBridgeTarget(generation, targetID, r.failure))
        r.arguments = {"ipad", "--ownership-generation", *generation, "--ipad-target", *target};
    return r;
}

void VideoSidecarBridge::enter(const std::optional<std::string>& generation, const Uuid& requestID,
                               std::string_view targetID, std::function<void(SidecarEntryOutcome)> completion) const {
    auto request = entryRequest(generation, requestID, targetID);
    if (request.arguments.empty()) return completion({false, request.failure});
    execute(std::move(request.arguments), timeouts_.entry,
            [completion = std::move(completion)](SidecarToolReply reply) { completion(sidecar_reply::entry(reply)); });
}

void VideoSidecarBridge::release(const std::optional<std::string>& generation, std::string_view targetID,
                                 std::function<void(SidecarReleaseOutcome)> completion) const {
    auto request = releaseRequest(generation, targetID);
    if (request.arguments.empty()) return completion({false, request.failure, false});
    execute(std::move(request.arguments), timeouts_.release,
            [completion = std::move(completion)](SidecarToolReply reply) { completion(sidecar_reply::release(reply)); });
}

void VideoSidecarBridge::enterIPadMode(const std::optional<std::string>& generation, std::string_view targetID,
                                       std::function<void(SidecarIPadModeOutcome)> completion) const {
    auto request = ipadModeRequest(generation, targetID);
    if (request.arguments.empty()) return completion({false, request.failure});
    execute(std::move(request.arguments), timeouts_.ipadMode,
            [completion = std::move(completion)](SidecarToolReply reply) {
                completion({sidecar_reply::ipadModeVerified(reply), sidecar_reply::ipadModeReason(reply)});
            });
}

void VideoSidecarBridge::targets(std::function<void(SidecarTargetsOutcome)> completion) const {
    execute({"sidecar-targets"}, timeouts_.targets,
            [completion = std::move(completion)](SidecarToolReply reply) { completion(sidecar_reply::targets(reply)); });
}

void VideoSidecarBridge::execute(std::vector<std::string> arguments, double timeout,
                                 std::function<void(SidecarToolReply)> completion) const {
    std::thread([helper = helper_, arguments = std::move(arguments), timeout, grace = timeouts_.grace,
                 completion = std::move(completion)] {
        const auto output = sidecarBridgeRun(helper, arguments, timeout, grace);
        completion(output ? sidecar_reply::parse(*output) : std::nullopt);
    }).detach();
}

bool VideoSidecarBridge::sessionUnlocked() {
    const auto session = platform::ConsoleSession::read();
    if (!session || !session->onConsole || !session->loginDone || !session->user ||
        *session->user != static_cast<std::uint32_t>(::geteuid()))
        return false;
    if (session->locked) return false;
    // The login screen in front counts as locked.
    return !session->greeterInFront;
}

}  // namespace zd::video
