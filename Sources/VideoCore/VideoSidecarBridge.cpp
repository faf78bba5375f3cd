/*
 * Carries out Sidecar and iPad mode requests by running the controller's command-line tool and
 * turning the JSON it prints into typed outcomes. A request first becomes an argument list; one
 * with a bad generation or target is refused before a process starts. The run then collects output
 * and exit on a strand of its own and passes the text through sidecar_reply::parse to the decoder
 * for that request. A tool that cannot start, prints too much or prints no JSON object gives an
 * empty reply, which the decoders report as a failure.
 */
#include "VideoCore/VideoSidecarBridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <stop_token>

#include "Platform/ChildProcess.hpp"
#include "Platform/ConsoleSession.hpp"
#include "Platform/ProcessHandle.hpp"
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

// This list differs from the entry list in both directions. For example, connectionNotReady is
// passed on after a failed entry, but after a failed switch to iPad mode it becomes the fallback
// text.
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
    // A value that is not an object is treated like a missing key, so callers can look into
    // whatever the tool printed without checking its shape first.
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only a JSON boolean counts: the string "true" or the number 1 is not accepted as true.
bool sidecarBridgeIsTrue(const Json& object, const char* key) {
    const auto* v = sidecarBridgeMember(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Not the opposite of sidecarBridgeIsTrue: for a missing key or a value of another type both
// return false. A reply that leaves out "demo" therefore fails sidecarBridgeLiveSuccess.
bool sidecarBridgeIsFalse(const Json& object, const char* key) {
    const auto* v = sidecarBridgeMember(object, key);
    return v && v->is_boolean() && !v->get<bool>();
}

bool sidecarBridgeTextIs(const Json& object, const char* key, std::string_view expected) {
    const auto* v = sidecarBridgeMember(object, key);
    // The type check has to come first, because get_ref may only be used for the type that is
    // really stored.
    return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// Returns a static null value when the snapshot is missing, so the reference stays valid and each
// later lookup in it finds nothing. A snapshot that is found belongs to the reply and must not
// outlive it.
const Json& sidecarBridgeSnapshot(const Json& reply) {
    static const Json none;
    const auto* v = sidecarBridgeMember(reply, "snapshot");
    return v && v->is_object() ? *v : none;
}

// A successful answer of a controller that is not in demo mode.
bool sidecarBridgeLiveSuccess(const Json& reply) {
    return sidecarBridgeIsTrue(reply, "success") && sidecarBridgeIsFalse(reply, "demo");
}

// Picks the reason the iPad is told. The tool's own text is used only if it decodes to a
// FailureCode and that code is in the caller's list; a missing reply, a missing or mistyped field
// or an unlisted code gives the fallback.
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
    // The generation is checked before the target, so when both are bad the iPad is told about the
    // ownership.
    if (!generation || !shared::MacControlOwnership::validGeneration(*generation)) {
        failure = json::rawValue(FailureCode::ownershipNotReady);
        return std::nullopt;
    }
    const auto target = targetID.size() == 36 ? Uuid::parse(targetID) : std::nullopt;
    if (!target) {
        failure = json::rawValue(FailureCode::targetRequired);
        return std::nullopt;
    }
    // The argument is built from the parsed UUID, not from the text received, so the tool gets it
    // in the form that Uuid itself writes.
    return target->string();
}

// One run of the tool: its output read through the pipe and its end learnt through its pidfd, both
// on the bridge's strand. Until the time-out the tool runs; then its group is asked to stop, and
// after the grace killed, which ends the reading too. Done once the output has ended and the tool
// has exited: the reply is what it printed, at most one byte past the limit.
class SidecarToolRun : public std::enable_shared_from_this<SidecarToolRun> {
public:
    // The timer, the pipe and the exit watch share one strand, so their handlers never overlap,
    // and the stage, the flags and the text need no lock.
    SidecarToolRun(asio::any_io_executor executor, double timeout, double grace,
                   std::function<void(SidecarToolReply)> completion)
        : strand_(asio::make_strand(std::move(executor))),
          timer_(strand_),
          timeout_(timeout),
          grace_(grace),
          completion_(std::move(completion)) {}

    // False when the tool cannot run (missing, not executable, refused).
    bool start(const std::filesystem::path& tool, const std::vector<std::string>& arguments, const Op& op) {
        // O_CLOEXEC keeps both ends from leaking into other programs this process starts; a stray
        // copy of the write end would hold back the end of the output.
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        try {
            SpawnOptions options;
            options.executable = tool;
            options.arguments = arguments;
            options.standardOutput = pipeFds[1];
            // The watch keeps the run until the tool has ended, the reading until the output has.
            child_ = platform::ProcessHandle::launch(
                options, strand_, strand_, [self = shared_from_this()](platform::ProcessHandle::End) { self->exited(); },
                platform::ProcessHandle::Reaping::byOwner);
        } catch (const std::exception&) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            // The completion has not been used at this point, so execute can still report the
            // failure through its own copy.
            return false;
        }
        ::close(pipeFds[1]);
        // Our copy of the write end is closed just before this; had it stayed open, the read would
        // never see the end of the output. From here on the stream descriptor owns the read end.
        output_.emplace(strand_, pipeFds[0]);
        // The program's end stops the tool as its time-out would; nothing waits for it then.
        onCancel_.emplace(op.stopToken(), [child = child_] { child->signalGroup(SIGTERM); });
        // start runs on the caller's thread, so the first timer and the first read are posted to
        // join the strand with the handlers that follow.
        asio::post(strand_, [self = shared_from_this()] {
            self->armTimer(self->timeout_);
            self->read();
        });
        return true;
    }

private:
    // The stages only move forward, so each signal from the timer is sent at most once.
    enum class Stage { running, asked, killed };

    void armTimer(double seconds) {
        // Converting through a double keeps fractions, so 0.5 waits half a second, and a negative
        // value is treated as zero.
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, seconds))));
        // The wait holds the run weakly, so a pending time-out does not keep a finished run alive.
        // A cancelled wait arrives with an error and must not move the stage on.
        timer_.async_wait([weak = weak_from_this()](const std::error_code& error) {
            auto self = weak.lock();
            if (!error && self) self->moveOn();
        });
    }
    // Called each time the timer runs out. With a time-out of 10 seconds and a grace of 2, the
    // group gets SIGTERM at 10 seconds and SIGKILL at 12, unless the run finished before and
    // cancelled the timer.
    void moveOn() {
        if (stage_ == Stage::running) {
            child_->signalGroup(SIGTERM);
            stage_ = Stage::asked;
            armTimer(grace_);
        } else if (stage_ == Stage::asked) {
            child_->signalGroup(SIGKILL);
            stage_ = Stage::killed;
            // Whoever still holds the pipe, the output ends here.
            std::error_code ignored;
            // Cancelling makes the pending read return with an error, which sets outputEnded_.
            // Without it, a process outside the killed group that still holds the pipe could keep
            // the run from finishing.
            output_->cancel(ignored);
        }
    }
    void read() {
        output_->async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error,
                                                                                    std::size_t n) {
            if (!error && n > 0) {
                // Keeps one byte more than the limit, so that parse can tell too much output from
                // output that just fits. With 10 bytes left below the limit and 100 read, 11 are
                // kept. Reading goes on after that with nothing stored, so the tool does not block
                // on a full pipe.
                const auto room = sidecar_reply::outputLimit + 1 -
                                  std::min(self->text_.size(), sidecar_reply::outputLimit + 1);
                self->text_.append(self->buffer_.data(), std::min(n, room));
                return self->read();
            }
            // The normal end of the output also arrives as an error, so an ended pipe, a failed
            // read and a cancelled one are all handled the same way here.
            self->outputEnded_ = true;
            self->finishWhenDone();
        });
    }
    // Exit alone is not enough, because the last output may still be waiting in the pipe.
    void exited() {
        exited_ = true;
        finishWhenDone();
    }
    // Called from both sides, since the exit and the end of the output can come in either order;
    // only the later of the two gets past this line.
    void finishWhenDone() {
        if (!outputEnded_ || !exited_ || !completion_) return;
        timer_.cancel();
        // Reaping::byOwner leaves this step to the run, so it has to happen here, after the timer
        // that could still signal the child has been cancelled.
        child_->reap();
        std::error_code ignored;
        output_->close(ignored);
        // Takes back the registration with the stop token, so a later stop of the program no
        // longer signals a tool that has ended.
        onCancel_.reset();
        // The member is emptied before the call, so the completion runs once and whatever it
        // captured is let go afterwards.
        std::exchange(completion_, nullptr)(sidecar_reply::parse(text_));
    }

    // Must stay declared before timer_, because members are built in this order and the timer is
    // constructed from the strand.
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    double timeout_, grace_;
    std::function<void(SidecarToolReply)> completion_;
    std::shared_ptr<platform::ProcessHandle> child_;
    std::optional<asio::posix::stream_descriptor> output_;
    std::optional<std::stop_callback<std::function<void()>>> onCancel_;
    // Holds one read at a time; its content is copied to text_ before the next read reuses it.
    std::array<char, 16384> buffer_{};
    std::string text_;
    Stage stage_ = Stage::running;
    bool outputEnded_ = false;
    bool exited_ = false;
};

}  // namespace

namespace sidecar_reply {

SidecarToolReply parse(std::string_view output) {
    // Output past the limit was cut off while reading, so it is refused before anyone tries to
    // make sense of a partial text.
    if (output.size() > outputLimit) return std::nullopt;
    Json value;
    try {
        value = json::parse(output);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    // Valid JSON of another kind, such as an array or a number, is no reply either, so the
    // decoders can rely on an object.
    if (!value.is_object()) return std::nullopt;
    return value;
}

SidecarEntryOutcome entry(const SidecarToolReply& reply) {
    SidecarEntryOutcome out;
    // The reason is filled in first and independently of success, so even a connected outcome can
    // carry the fallback text; readers must look at connected before they use it.
    out.reason = sidecarBridgeReason(reply, sidecarBridgeEntryCodes, "sidecar_failed");
    if (!reply) return out;
    const auto& snapshot = sidecarBridgeSnapshot(*reply);
    // A connection alone is not enough: the reply must also come from a live controller and report
    // the layout as ready.
    out.connected = sidecarBridgeLiveSuccess(*reply) && sidecarBridgeTextIs(snapshot, "sidecar", "connected") &&
                    sidecarBridgeIsTrue(snapshot, "layoutReady");
    return out;
}

SidecarReleaseOutcome release(const SidecarToolReply& reply) {
    SidecarReleaseOutcome out;
    out.reason = sidecarBridgeReason(reply, sidecarBridgeEntryCodes, "sidecar_failed");
    if (!reply) return out;
    // Three things must agree: the live success, the explicit deviceReleased flag and a snapshot
    // that shows Sidecar disconnected.
    out.released = sidecarBridgeLiveSuccess(*reply) && sidecarBridgeIsTrue(*reply, "deviceReleased") &&
                   sidecarBridgeTextIs(sidecarBridgeSnapshot(*reply), "sidecar", "disconnected");
    // Tied to released, so it cannot be true for a release that was not confirmed; beginRelease
    // takes over only when both are true.
    out.releasedCurrentSidecar = out.released && sidecarBridgeIsTrue(*reply, "releasedCurrentSidecar");
    return out;
}

// Verified means that Sidecar is off and the "universal" link is on in the same snapshot; one
// without the other still counts as a failed switch.
bool ipadModeVerified(const SidecarToolReply& reply) {
    if (!reply) return false;
    const auto& snapshot = sidecarBridgeSnapshot(*reply);
    return sidecarBridgeLiveSuccess(*reply) && sidecarBridgeTextIs(snapshot, "sidecar", "disconnected") &&
           sidecarBridgeTextIs(snapshot, "universal", "connected");
}

// Gives an empty reason exactly when ipadModeVerified accepts the reply, so the two functions
// cannot contradict each other for one outcome.
std::string ipadModeReason(const SidecarToolReply& reply) {
    if (ipadModeVerified(reply)) return "";
    return sidecarBridgeReason(reply, sidecarBridgeIPadModeCodes, "ipad_mode_failed");
}

// Decodes the list in two passes: the first checks the types of all entries, the second picks out
// id and name. The outcome carries either the targets or a reason, and a partly usable list is
// refused as a whole.
SidecarTargetsOutcome targets(const SidecarToolReply& reply) {
    SidecarTargetsOutcome out;
    const Json* list = reply ? sidecarBridgeMember(*reply, "sidecarTargets") : nullptr;
    // Starts false when the reply or the list is missing. An empty array stays true and is left
    // for validList to judge.
    bool allMaps = list && list->is_array();
    if (allMaps)
        for (const auto& entry : *list) {
            // Values under keys that are not used here must be strings too, so a number anywhere
            // in an entry rejects the list. This check is what allows the second pass to read id
            // and name without testing their types.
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
            // The remaining entries are still read, but the mark already decides the result: of
            // two entries, one lacking a name, neither is reported and the reason is
            // invalidTargetList.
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

VideoSidecarBridge::VideoSidecarBridge(std::filesystem::path helper, asio::any_io_executor executor, Op op,
                                       Timeouts timeouts)
    : helper_(std::move(helper)), executor_(std::move(executor)), op_(std::move(op)), timeouts_(timeouts) {}

// Finds the tool from the place of the helper in the app bundle:
// Contents/Resources/ConnectionServices/zendrift-video leads to Contents/MacOS/zendriftctl. If one
// of the four names differs, no path is guessed, and execute treats the tool as unavailable.
std::optional<std::filesystem::path> VideoSidecarBridge::controllerCLI(const std::filesystem::path& helper) {
    const auto services = helper.parent_path();
    const auto resources = services.parent_path();
    const auto contents = resources.parent_path();
    if (helper.filename() != "zendrift-video" || services.filename() != "ConnectionServices" ||
        resources.filename() != "Resources" || contents.filename() != "Contents")
        return std::nullopt;
    return contents / "MacOS" / "zendriftctl";
}

// Empty arguments mean that the request was refused, with the reason in failure. The generation
// can be read without a further check because sidecarBridgeTarget returns a target only when the
// generation is there and valid.
VideoSidecarBridge::Request VideoSidecarBridge::entryRequest(const std::optional<std::string>& generation,
                                                             const Uuid& requestID, std::string_view targetID) {
    Request r;
    if (const auto target = sidecarBridgeTarget(generation, targetID, r.failure))
        r.arguments = {"enter-sidecar", "--ownership-generation", *generation, "--ipad-target", *target,
                       "--ipad-request", requestID.string()};
    return r;
}

// Takes no request ID, unlike an entry: the release names only the generation and the iPad.
VideoSidecarBridge::Request VideoSidecarBridge::releaseRequest(const std::optional<std::string>& generation,
                                                               std::string_view targetID) {
    Request r;
    if (const auto target = sidecarBridgeTarget(generation, targetID, r.failure))
        r.arguments = {"release-ipad", "--ownership-generation", *generation, "--ipad-target", *target};
    return r;
}

// Follows the same rule as the other two requests: empty arguments together with a failure text
// stand for a refusal.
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
    // A refusal is answered inside this call, before enter returns, whereas a tool's result comes
    // later from the executor. Callers must cope with both, as VideoPeer does by posting the
    // outcome to its queue.
    if (request.arguments.empty()) return completion({false, request.failure});
    execute(std::move(request.arguments), timeouts_.entry,
            [completion = std::move(completion)](SidecarToolReply reply) { completion(sidecar_reply::entry(reply)); });
}

void VideoSidecarBridge::release(const std::optional<std::string>& generation, std::string_view targetID,
                                 std::function<void(SidecarReleaseOutcome)> completion) const {
    auto request = releaseRequest(generation, targetID);
    // The last false says that no current Sidecar was released, so a refused request cannot cause
    // a take-over.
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
                // Both values are read from the same reply, so a verified outcome comes with an
                // empty reason and a failed one with a text.
                completion({sidecar_reply::ipadModeVerified(reply), sidecar_reply::ipadModeReason(reply)});
            });
}

// Listing changes nothing on the Mac's side of the ownership, so it needs neither a generation nor
// a target and has no early refusal.
void VideoSidecarBridge::targets(std::function<void(SidecarTargetsOutcome)> completion) const {
    execute({"sidecar-targets"}, timeouts_.targets,
            [completion = std::move(completion)](SidecarToolReply reply) { completion(sidecar_reply::targets(reply)); });
}

// Runs the tool once and calls the completion with its reply, or with an empty one if the tool
// cannot be started.
void VideoSidecarBridge::execute(std::vector<std::string> arguments, double timeout,
                                 std::function<void(SidecarToolReply)> completion) const {
    const auto tool = controllerCLI(helper_);
    // The run gets a copy of the completion, because the original is still needed below if the
    // start fails.
    auto run = std::make_shared<SidecarToolRun>(executor_, timeout, timeouts_.grace, completion);
    // The order of the tests matters: the path is used only after it is known to exist, and
    // nothing is launched unless the file is executable. The failure is posted rather than called
    // directly, so the caller is not re-entered from here.
    if (!tool || ::access(tool->c_str(), X_OK) != 0 || !run->start(*tool, arguments, op_))
        asio::post(executor_, [completion = std::move(completion)] { completion(std::nullopt); });
}

// True only if the console session belongs to the user this process runs as, its login is done and
// the screen is not locked.
bool VideoSidecarBridge::sessionUnlocked() {
    const auto session = platform::ConsoleSession::read();
    // A session that cannot be read, or one without a known user, counts as locked, so doubt leads
    // to a refusal.
    if (!session || !session->onConsole || !session->loginDone || !session->user ||
        *session->user != static_cast<std::uint32_t>(::geteuid()))
        return false;
    if (session->locked) return false;
    // The login screen in front counts as locked.
    return !session->greeterInFront;
}

}  // namespace zd::video
