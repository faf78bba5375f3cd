#pragma once

// The video service never changes Sidecar, Universal Control or the display layout itself: it asks
// the controller through the control tool "zendriftctl" of its own application bundle, with fixed
// argument lists and time-outs, and reduces the one JSON object the tool prints to a small outcome.
// The tool's output and its end are watched on the executor given (through a pipe and its pidfd,
// no thread waits for it), where the completion runs, except for a failed precondition, which
// completes at once on the caller's thread. No state is kept between calls.

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Video/SidecarTarget.hpp"
#include "Support/Json.hpp"
#include "Support/Op.hpp"
#include "Support/Uuid.hpp"

namespace zd::video {

// The tool's reply: the object it printed, or none.
using SidecarToolReply = std::optional<Json>;

struct SidecarEntryOutcome {
    bool connected = false;
    std::string reason;
};

struct SidecarReleaseOutcome {
    bool released = false;
    std::string reason;
    // The released Sidecar was this Mac's current one.
    bool releasedCurrentSidecar = false;
};

struct SidecarIPadModeOutcome {
    bool verified = false;
    std::string reason;
};

struct SidecarTargetsOutcome {
    std::optional<std::vector<shared::SidecarTarget>> targets;
    std::string reason;
};

// Pure readings of a reply; they never throw.
namespace sidecar_reply {

inline constexpr std::size_t outputLimit = 262144;

// The object the tool printed: at most the limit, JSON, an object at the top.
SidecarToolReply parse(std::string_view output);

SidecarEntryOutcome entry(const SidecarToolReply& reply);
SidecarReleaseOutcome release(const SidecarToolReply& reply);
bool ipadModeVerified(const SidecarToolReply& reply);
std::string ipadModeReason(const SidecarToolReply& reply);
SidecarTargetsOutcome targets(const SidecarToolReply& reply);

}  // namespace sidecar_reply

struct SidecarToolTimeouts {
    double entry = 105;
    double release = 105;
    double ipadMode = 75;
    double targets = 15;
    // After the termination request at the time-out, the tool's process group gets this long
    // before it is killed.
    double grace = 2;
};

// What a video session asks of the controller; each completion runs once, on any thread.
class SidecarRequests {
public:
    virtual ~SidecarRequests() = default;
    virtual void enter(const std::optional<std::string>& generation, const Uuid& requestID, std::string_view targetID,
                       std::function<void(SidecarEntryOutcome)> completion) const = 0;
    virtual void release(const std::optional<std::string>& generation, std::string_view targetID,
                         std::function<void(SidecarReleaseOutcome)> completion) const = 0;
    virtual void enterIPadMode(const std::optional<std::string>& generation, std::string_view targetID,
                               std::function<void(SidecarIPadModeOutcome)> completion) const = 0;
    virtual void targets(std::function<void(SidecarTargetsOutcome)> completion) const = 0;
};

class VideoSidecarBridge : public SidecarRequests {
public:
    using Timeouts = SidecarToolTimeouts;

    // `helper` is the video service's own program path, as its first argument gives it. Tools are
    // watched on `executor`; cancelling `op` (the program's end) asks every running tool's group
    // to stop at once, as a time-out would.
    VideoSidecarBridge(std::filesystem::path helper, asio::any_io_executor executor, Op op, Timeouts timeouts = {});

    // The tool beside the service's bundle layout ("…/Contents/Resources/ConnectionServices/
    // zendrift-video" gives "…/Contents/MacOS/zendriftctl"); none outside it.
    static std::optional<std::filesystem::path> controllerCLI(const std::filesystem::path& helper);

    // The arguments of each request; none when a precondition fails (its reason beside).
    struct Request {
        std::vector<std::string> arguments;
        std::string failure;
    };
    static Request entryRequest(const std::optional<std::string>& generation, const Uuid& requestID,
                                std::string_view targetID);
    static Request releaseRequest(const std::optional<std::string>& generation, std::string_view targetID);
    static Request ipadModeRequest(const std::optional<std::string>& generation, std::string_view targetID);

    void enter(const std::optional<std::string>& generation, const Uuid& requestID, std::string_view targetID,
               std::function<void(SidecarEntryOutcome)> completion) const override;
    void release(const std::optional<std::string>& generation, std::string_view targetID,
                 std::function<void(SidecarReleaseOutcome)> completion) const override;
    void enterIPadMode(const std::optional<std::string>& generation, std::string_view targetID,
                       std::function<void(SidecarIPadModeOutcome)> completion) const override;
    void targets(std::function<void(SidecarTargetsOutcome)> completion) const override;

    // Runs the tool; the completion receives its reply, exactly once, on the executor. At the
    // time-out the tool's group is asked to stop and, after the grace, killed; what it printed up
    // to then is read like any other output.
    void execute(std::vector<std::string> arguments, double timeout,
                 std::function<void(SidecarToolReply)> completion) const;

    // The service's own user's console session, logged in, unlocked, and no login screen in front.
    static bool sessionUnlocked();

private:
    std::filesystem::path helper_;
    asio::any_io_executor executor_;
    Op op_;
    Timeouts timeouts_;
};

}  // namespace zd::video
