/*
 * Connects and disconnects Sidecar devices and arranges the displays around the iPad, through
 * objects whose methods are looked up at run time. sidecarManager gives the object the other calls
 * start from, and device lists, identifiers and display numbers are read from it through
 * sidecarObject, which throws when a method is missing. arrangeDisplays and driveSidecar share one
 * pattern: check, request the change, then pump the loop and read the state again until it matches
 * or time runs out. A layout needs a connected device, so driveSidecar has to succeed before
 * arrangeDisplays can.
 */
#include "zendrift-native/Agent/Sidecar.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "zendrift-native/Agent/Reply.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace zd::native {

namespace {

using Type = SidecarObject::Type;

// Verification waits for the layout and for the Sidecar state.
constexpr double layoutVerifySeconds = 4;
constexpr double completionWaitSeconds = 20;
constexpr double connectionVerifySeconds = 5;
// Complete the configuration for this login session only, not permanently.
constexpr std::int32_t configureForSession = 1;

// Returns on 0 and otherwise throws. A configuration passed in open is cancelled first, so a
// refused step in the middle does not leave a half-built one behind; callers pass null when there
// is none to cancel.
void checkCG(AgentContext& context, sim::DisplayError error, sim::DisplayConfiguration* open) {
    if (error == 0) return;
    if (open && open->open) context.platform.cancelConfiguration(*open);
    fail(FailureCode::layoutRejected, "macOS 未接受显示布局变更（" + std::to_string(error) + "）");
}

// Rounds toward zero and clamps to the 32-bit range, because converting an out-of-range double is
// undefined in C++. So -10.7 gives -10 and 3e9 gives 2147483647.
std::int32_t truncated(double value) {
    const double t = std::trunc(value);
    if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(t);
}

// The Sidecar completion's result: the one value another thread writes.
struct Completion {
    std::mutex mutex;
    // Set once, by the callback or by the timeout, whichever takes the mutex first; the later one
    // leaves the result alone.
    bool done = false;
    std::optional<sim::SidecarError> error;
};

}  // namespace

SidecarObject sidecarManager(AgentContext& context) {
    if (!context.platform.sidecarFrameworkLoads()) fail(FailureCode::sidecarUnavailable, "系统未提供随航控制框架");
    const auto manager = sidecarObject(context, context.platform.sidecarManagerClass(), "sharedManager");
    if (manager.type != Type::manager) fail(FailureCode::sidecarUnavailable, "无法读取随航管理器");
    return manager;
}

// A nil target is refused here too, so a nil returned by one call surfaces as a failure of the
// next one in the chain.
SidecarObject sidecarObject(AgentContext& context, const SidecarObject& target, std::string_view method) {
    if (target.isNil() || !context.platform.offers(target, method))
        fail(FailureCode::nativeAPIUnavailable, "系统未提供可识别的 " + std::string(method) + " 接口");
    return context.platform.call(target, method);
}

std::vector<SidecarObject> sidecarArray(AgentContext& context, const SidecarObject& target, std::string_view method) {
    auto result = sidecarObject(context, target, method);
    if (result.type != Type::array) fail(FailureCode::nativeStateUnreadable, "随航状态返回值无法识别");
    return std::move(result.items);
}

// A model that is not a string simply means "not an iPad"; only a device that lacks the method
// makes this throw.
bool isPad(AgentContext& context, const SidecarObject& device) {
    const auto model = sidecarObject(context, device, "model");
    return model.type == Type::string && model.text.starts_with("iPad");
}

// A string is parsed and written again as a UUID, so both kinds of answer give the same form. Text
// that does not parse fails just like an unknown type.
std::string deviceIdentifier(AgentContext& context, const SidecarObject& device) {
    const auto identifier = sidecarObject(context, device, "identifier");
    if (identifier.type == Type::uuid) return identifier.text;
    if (identifier.type == Type::string)
        if (auto uuid = Uuid::parse(identifier.text)) return uuid->string();
    fail(FailureCode::sidecarIDUnreadable, "无法识别随航设备标识");
}

bool isConnected(AgentContext& context, const SidecarObject& manager, const std::string& id) {
    bool found = false;
    // Every identifier is read, so one unreadable identifier fails the question.
    for (const auto& device : sidecarArray(context, manager, "connectedDevices"))
        if (text::asciiEqualIgnoringCase(deviceIdentifier(context, device), id)) found = true;
    return found;
}

// connectedDevices is consulted only when devices holds no match, so a device present in both
// lists counts once. Two matches within one list are refused, since there is no telling which one
// is meant.
SidecarObject findDevice(AgentContext& context, const SidecarObject& manager, const std::string& id) {
    std::vector<SidecarObject> matches;
    for (const char* list : {"devices", "connectedDevices"}) {
        for (auto& device : sidecarArray(context, manager, list))
            if (text::asciiEqualIgnoringCase(deviceIdentifier(context, device), id)) matches.push_back(std::move(device));
        if (!matches.empty()) break;
    }
    // The count is tested first, which is what makes front() valid in the second half of the
    // condition.
    if (matches.size() != 1 || !isPad(context, matches.front()))
        fail(FailureCode::ipadNotAvailable, "目标 iPad 不可用；请唤醒、解锁并检查连接");
    return matches.front();
}

// 0 covers both a device without a configuration and a configuration without a number. Callers
// read it as "no display yet" and not as an error.
std::uint32_t padDisplay(AgentContext& context, const SidecarObject& manager, const SidecarObject& device) {
    if (!context.platform.offersConfigForDevice(manager))
        fail(FailureCode::sidecarConfigUnavailable, "无法读取随航显示器配置");
    const auto config = context.platform.configForDevice(manager, device);
    if (config.isNil()) return 0;
    const auto id = sidecarObject(context, config, "displayID");
    if (id.isNil()) return 0;
    if (id.type != Type::number || !std::isfinite(id.number))
        fail(FailureCode::sidecarDisplayUnreadable, "随航显示器编号不可识别");
    // The unsigned 32-bit value of the number, as the system's own conversion gives it.
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(id.number));
}

Json deviceList(AgentContext& context, const SidecarObject& manager, bool connectedOnly) {
    Json devices = Json::array();
    for (const auto& device : sidecarArray(context, manager, connectedOnly ? "connectedDevices" : "devices")) {
        // Other devices are dropped before their identifier is read, so an unreadable one among
        // them does not fail the list.
        if (!isPad(context, device)) continue;
        Json entry = Json::object();
        entry["id"] = deviceIdentifier(context, device);
        const auto name = sidecarObject(context, device, "name");
        entry["name"] = name.type == Type::string ? name.text : std::string();
        devices.push_back(std::move(entry));
    }
    Json o = Json::object();
    o["devices"] = std::move(devices);
    o["success"] = true;
    o["version"] = 1;
    return o;
}

namespace {

struct StateFacts {
    bool connected = false;
    std::uint32_t pad = 0;
    std::uint32_t spare = 0;
    bool layoutReady = false;
};

// Collects the facts behind both the state reply and the wait in arrangeDisplays. The spare is
// read even without a connection, so that it can still be reported; the iPad's display is looked
// up only when connected, because findDevice throws when the device is missing.
StateFacts readState(AgentContext& context, const SidecarObject& manager, const std::string& id, bool withSpare) {
    StateFacts s;
    s.connected = isConnected(context, manager, id);
    s.spare = virtualID(context);
    s.pad = s.connected ? padDisplay(context, manager, findDevice(context, manager, id)) : 0;
    if (!s.connected || s.pad == 0) return s;
    const auto pad = context.platform.onlineDisplay(s.pad);
    // The iPad has to be the main screen and mirror nothing; online alone is not enough.
    if (!pad || !pad->main || pad->mirrors != 0) return s;
    if (!withSpare) {
        s.layoutReady = true;
        return s;
    }
    const auto spare = s.spare ? context.platform.onlineDisplay(s.spare) : std::nullopt;
    // With a spare, the layout counts as ready only once the spare mirrors the iPad, not the other
    // way round.
    s.layoutReady = spare && spare->mirrors == s.pad;
    return s;
}

}  // namespace

// withSpare affects only layoutReady; the spare's number and virtualReady are reported either way.
Json stateReply(AgentContext& context, const SidecarObject& manager, const std::string& id, bool withSpare) {
    const auto s = readState(context, manager, id, withSpare);
    Json o = Json::object();
    o["displayID"] = s.pad;
    o["displays"] = displays(context);
    o["layoutReady"] = s.layoutReady;
    o["sidecar"] = s.connected ? "connected" : "disconnected";
    o["success"] = true;
    o["version"] = 1;
    o["virtualID"] = s.spare;
    o["virtualReady"] = s.spare != 0;
    return o;
}

// Makes the iPad the main screen and, with withSpare, lets the spare mirror it. Connection and
// displays are checked before a configuration is begun, so these failures have nothing to cancel.
void arrangeDisplays(AgentContext& context, const SidecarObject& manager, const std::string& id, bool withSpare) {
    if (!isConnected(context, manager, id)) fail(FailureCode::sidecarNotConnected, "随航尚未连接，无法设置布局");
    const auto pad = padDisplay(context, manager, findDevice(context, manager, id));
    const auto spare = virtualID(context);
    const auto padNow = pad ? context.platform.onlineDisplay(pad) : std::nullopt;
    if (withSpare) {
        if (!padNow || spare == 0) fail(FailureCode::displayNotReady, "iPad 或备用屏幕尚未就绪");
    } else if (!padNow) {
        fail(FailureCode::displayNotReady, "iPad 尚未就绪");
    }

    auto& platform = context.platform;
    sim::DisplayConfiguration configuration;
    checkCG(context, platform.beginConfiguration(configuration), nullptr);
    // Both screens are first taken out of mirroring, with 0 as the master. The spare is attached
    // to the iPad again only after the origins are set.
    if (withSpare) checkCG(context, platform.configureMirror(configuration, spare, 0), &configuration);
    if (padNow->mirrors != 0) checkCG(context, platform.configureMirror(configuration, pad, 0), &configuration);
    // Every other screen keeps its place relative to the iPad, which moves to the origin.
    const double px = padNow->x, py = padNow->y;
    for (const auto& d : onlineDisplays(context)) {
        // Mirroring screens get no origin of their own. With the iPad at (1920, 0), a screen at
        // (0, 0) moves to (-1920, 0), so the distance between them is kept.
        if (d.id == spare || d.id == pad || d.mirrors != 0) continue;
        checkCG(context, platform.configureOrigin(configuration, d.id, truncated(d.x - px), truncated(d.y - py)),
                &configuration);
    }
    checkCG(context, platform.configureOrigin(configuration, pad, 0, 0), &configuration);
    if (withSpare) checkCG(context, platform.configureMirror(configuration, spare, pad), &configuration);
    // No configuration is passed for cancelling: a refused completion is reported without a cancel
    // after it.
    checkCG(context, platform.completeConfiguration(configuration, configureForSession), nullptr);

    const double end = context.loop.now() + layoutVerifySeconds;
    // Accepted is not yet applied, so the state is read back, first at once and then every 0.2
    // seconds. A device lost during the wait may throw from readState before the deadline.
    bool ready = readState(context, manager, id, withSpare).layoutReady;
    while (!ready && context.loop.now() < end) {
        pump(context, 0.2);
        ready = readState(context, manager, id, withSpare).layoutReady;
    }
    if (!ready)
        fail(FailureCode::layoutNotVerified,
             withSpare ? "显示布局尚未达到 iPad 主屏和备用屏幕镜像目标" : "显示布局尚未达到 iPad 主屏目标");
}

// Does nothing when the device is already in the wanted state, so repeating a request is harmless.
// Otherwise success needs two things: a completion without an error, and a device list that shows
// the change.
void driveSidecar(AgentContext& context, const SidecarObject& manager, const std::string& id, bool connect) {
    if (isConnected(context, manager, id) == connect) return;
    const auto device = findDevice(context, manager, id);
    if (!context.platform.offersConnection(manager, connect))
        fail(FailureCode::sidecarAPIUnavailable, "当前系统的随航控制接口不兼容");

    // The callback holds its own share, because it may run after this function has thrown on a
    // timeout; a reference to a local would then dangle.
    auto completion = std::make_shared<Completion>();
    context.platform.requestConnection(manager, device, connect, [completion](std::optional<sim::SidecarError> error) {
        std::lock_guard lock(completion->mutex);
        if (completion->done) return;
        completion->error = std::move(error);
        completion->done = true;
    });
    const auto finished = [&] {
        std::lock_guard lock(completion->mutex);
        return completion->done;
    };
    const double end = context.loop.now() + completionWaitSeconds;
    while (!finished() && context.loop.now() < end) pump(context, 0.1);

    std::optional<sim::SidecarError> error;
    {
        std::lock_guard lock(completion->mutex);
        // Tested again under the lock: a completion that arrives between the last poll and this
        // point still counts as an answer and not as a timeout.
        if (!completion->done) {
            // A completion that still comes later changes nothing.
            completion->done = true;
            fail(FailureCode::sidecarTimeout, "随航响应超时；请先重新检查实际连接再重试");
        }
        error = completion->error;
    }
    if (error)
        fail(FailureCode::sidecarRejected, "随航连接请求被系统拒绝：" + error->description + " (" + error->domain +
                                               "/" + std::to_string(error->code) + ")");

    // The list of connected devices may lag behind the callback, so it gets a further 5 seconds to
    // reach the target.
    const double verifyEnd = context.loop.now() + connectionVerifySeconds;
    while (isConnected(context, manager, id) != connect && context.loop.now() < verifyEnd) pump(context, 0.2);
    if (isConnected(context, manager, id) != connect)
        fail(FailureCode::sidecarNotVerified, "随航回调完成，但连接状态尚未达到目标");
}

}  // namespace zd::native
