/*
 * Creates the spare virtual display and keeps it alive from one long-running process, and lets
 * other runs of the agent report, stop or recover it. The link between them is the agent record in
 * the agent directory: serving writes its pid, display ID and serial there, and the status and
 * stop commands compare that record with the display they find and check the process before they
 * rely on it. Serving takes the lock first, then creates the display, saves the record and answers
 * ready, so a caller that has seen the answer can find the record. Errors leave through fail with
 * a code and a message.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "zendrift-native/Agent/Commands.hpp"
#include "zendrift-native/Agent/Record.hpp"
#include "zendrift-native/Agent/Recovery.hpp"
#include "zendrift-native/Agent/Reply.hpp"
#include "zendrift-native/Agent/Sidecar.hpp"
#include "zendrift-native/Agent/Trust.hpp"

namespace zd::native {

namespace {

constexpr const char* spareDisplayName = "Orvo 备用屏幕";
constexpr double stopWaitSeconds = 5;

// The sink holds the context by reference, so it must not outlive the call it is passed to.
WarningSink warnings(AgentContext& context) {
    return [&context](const std::string& text) { logWarning(context, text); };
}

// Leading white space, then the digits up to the first other character; no digits gives 0. A
// value past any valid size stops growing, so a huge digit string is refused as too large.
std::int64_t sizeArgument(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The cap is applied after each digit, so the product stays near ten million at most and
        // cannot overflow. "1920px" gives 1920, "-5" gives 0 and "99999999" gives 1000000;
        // validSize refuses the last two.
        value = value * 10 + (text[i] - '0');
        if (value > 1000000) value = 1000000;
    }
    return value;
}

// Evenness matters because the display mode is built from half of each size.
bool validSize(std::int64_t value, std::int64_t low) { return value >= low && value <= 4096 && value % 2 == 0; }

// The lock that makes virtual-serve single-instance; held until the process ends.
void lockAgent(AgentContext& context, const std::filesystem::path& directory) {
    const std::string path = (directory / "agent.lock").string();
    // O_NOFOLLOW makes the open fail on a symbolic link in place of the lock file, and O_CLOEXEC
    // keeps the descriptor, and with it the lock, out of programs started later.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // LOCK_NB turns a lock held elsewhere into an immediate failure instead of a wait.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0) ::close(fd);
        fail(FailureCode::virtualAgentRunning, "备用屏幕进程已经运行");
    }
    ::fchmod(fd, 0600);
    // The descriptor stays open: the lock ends with the process.
    context.agentLock = fd;
}

}  // namespace

int serveVirtualDisplay(AgentContext& context, const std::string& widthText, const std::string& heightText) {
    const std::int64_t width = sizeArgument(widthText), height = sizeArgument(heightText);
    if (!validSize(width, 640) || !validSize(height, 480))
        fail(FailureCode::badVirtualSize, "备用屏幕尺寸须为有效偶数，最大 4096 像素");
    const auto directory = prepareAgentDirectory(context.agentDirectory, context.realUser);
    // The lock comes before any display is created, so a second serving process ends here without
    // adding another screen or overwriting the first one's record.
    lockAgent(context, directory);

    auto& platform = context.platform;
    for (const char* name : {"CGVirtualDisplay", "CGVirtualDisplayDescriptor", "CGVirtualDisplayMode",
                             "CGVirtualDisplaySettings"})
        if (!platform.classAvailable(name))
            fail(FailureCode::virtualAPIUnavailable, "此 macOS 版本不提供兼容的内置虚拟屏幕接口");

    const std::uint32_t serial = spareSerial(context.realUser);
    sim::VirtualDisplayDescriptor descriptor;
    descriptor.name = spareDisplayName;
    descriptor.vendorID = spareVendor;
    descriptor.productID = spareModel;
    descriptor.serialNum = serial;
    descriptor.maxPixelsWide = static_cast<std::uint32_t>(width);
    descriptor.maxPixelsHigh = static_cast<std::uint32_t>(height);
    // 160 pixels per inch.
    descriptor.widthMillimeters = static_cast<double>(width) * 25.4 / 160;
    // A height of 1080 pixels gives 1080 * 25.4 / 160 = 171.45 mm.
    descriptor.heightMillimeters = static_cast<double>(height) * 25.4 / 160;
    const auto display = platform.createVirtualDisplay(descriptor);
    if (!display) fail(FailureCode::virtualCreateFailed, "系统拒绝创建内置备用屏幕");

    // Both halves are exact because the sizes are even: 2560 x 1600 pixels gives a mode of 1280 x
    // 800.
    const auto mode = platform.makeMode(static_cast<std::uint32_t>(width / 2), static_cast<std::uint32_t>(height / 2), 60.0);
    if (!mode) fail(FailureCode::virtualModeFailed, "系统拒绝备用屏幕分辨率");
    if (!platform.applySettings(*display, sim::VirtualDisplaySettings{true, {*mode}}))
        fail(FailureCode::virtualSettingsFailed, "无法应用备用屏幕配置");

    const std::uint32_t displayID = display->displayID();
    // The display ID exists only once the display does, so the record cannot be written earlier.
    // Its serial is derived from the user again by the status and stop commands and must match.
    const OVRecoveryAgentRecord record{context.pid, displayID, width, height, serial, 1};
    std::string writeError;
    if (!OVRecoveryWriteAgentRecord(directory, record.toJson(), context.realUser, &writeError))
        fail(FailureCode::agentStorageFailed, writeError.empty() ? "无法保存备用屏幕状态" : writeError);

    OVRecoveryError serverError;
    // The callback refers to the local display. Server is declared after it and so is destroyed
    // first, which keeps that reference valid for the server's whole life.
    auto server = OVRecoveryServerStart(
        context, directory, [&display] { return display->displayID(); }, width, height, spareVendor, spareModel,
        serial, &serverError);
    if (!server)
        logWarning(context, "控制通道不可用，现用画面保持不变：" +
                                (serverError.message.empty() ? std::string("未知错误") : serverError.message));

    Json ready = Json::object();
    ready["success"] = true;
    ready["version"] = 1;
    ready["virtualID"] = displayID;
    reply(context, ready);

    // There is no return statement: this loop ends when the display ID drops to 0, and the run
    // then ends through fail. Control requests are polled once per round, between pumps of 0.1.
    while (true) {
        if (server) OVRecoveryServerPoll(*server);
        pump(context, 0.1);
        if (display->displayID() == 0) break;
    }
    fail(FailureCode::virtualTerminated, "备用屏幕已终止");
}

Json virtualStatus(AgentContext& context) {
    const auto spare = virtualID(context);
    const auto directory = prepareAgentDirectory(context.agentDirectory, context.realUser);
    const auto record = OVRecoveryReadAgentRecord(directory, context.realUser);
    Json agent = Json::object();
    // The agent object stays empty unless the record names the display now present, carries this
    // user's serial and points to a trusted process. The cheap comparisons come first, so a stale
    // record costs no process check.
    if (spare != 0 && record && record->displayID == spare && record->serial == spareSerial(context.realUser) &&
        OVRecoveryPIDTrusted(static_cast<pid_t>(record->pid), warnings(context)))
        agent = record->toJson();
    Json o = Json::object();
    o["agent"] = std::move(agent);
    o["displays"] = displays(context);
    o["success"] = true;
    o["version"] = 1;
    o["virtualID"] = spare;
    o["virtualReady"] = spare != 0;
    return o;
}

Json stopVirtualDisplay(AgentContext& context) {
    const auto spare = virtualID(context);
    std::set<std::uint32_t> excluded;
    if (spare) excluded.insert(spare);
    try {
        // The iPads' Sidecar displays are no screen of the Mac's own.
        const auto manager = sidecarManager(context);
        // If a Sidecar call throws halfway through, the iPad displays already added stay excluded.
        for (const auto& device : sidecarArray(context, manager, "connectedDevices"))
            if (isPad(context, device))
                if (const auto pad = padDisplay(context, manager, device)) excluded.insert(pad);
    } catch (const std::exception&) {
        // Without Sidecar's answer those displays simply count as other screens.
    }
    bool other = false;
    // With the spare as 7 and an iPad as 9, online displays 7 and 9 leave no other screen and the
    // stop is refused; a display 1 beside them lets it go on.
    for (const auto& d : onlineDisplays(context)) other = other || !excluded.count(d.id);
    if (!other) fail(FailureCode::noOtherDisplay, "当前没有其他屏幕，关闭后 Mac 可能没有画面");

    Json o = Json::object();
    o["success"] = true;
    o["version"] = 1;
    o["virtualID"] = 0;
    if (spare == 0) {
        o["stopped"] = false;
        return o;
    }
    const auto record = OVRecoveryReadAgentRecord(context.agentDirectory, context.realUser);
    OVRecoveryProcessGeneration generation;
    // A pid of 0 or below would address process groups when signalled, so it is refused before the
    // trust check. That check fills generation, which ties the later signal to this very run of
    // the process.
    if (!record || record->displayID != spare || record->serial != spareSerial(context.realUser) || record->pid <= 0 ||
        !OVRecoveryPIDTrustedGeneration(static_cast<pid_t>(record->pid), &generation, warnings(context)))
        fail(FailureCode::virtualStopUntrusted,
             "无法确认备用屏幕进程身份，未结束任何进程；注销并重新登录后备用屏幕会消失");

    int error = 0;
    switch (OVRecoverySignalProcessGeneration(generation, SIGTERM, &error)) {
        case OVRecoverySignalResult::changed:
            fail(FailureCode::virtualStopUntrusted, "备用屏幕进程在核验后发生变化，未结束任何进程");
        case OVRecoverySignalResult::failed:
            fail(FailureCode::virtualStopSignalFailed,
                 "无法向备用屏幕进程发送结束信号（errno " + std::to_string(error) + "），未结束其他进程");
        case OVRecoverySignalResult::sent:
        // A process already gone is handled like a signalled one, since the wait below judges by
        // the display and not by the process.
        case OVRecoverySignalResult::gone:
            break;
    }
    const double end = context.loop.now() + stopWaitSeconds;
    while (virtualID(context) != 0 && context.loop.now() < end) pump(context, 0.1);
    // The display is looked up once more after the wait, so one that vanishes right at the
    // deadline still counts as stopped.
    if (virtualID(context) != 0) fail(FailureCode::virtualStopTimeout, "备用屏幕未在等待时间内退出；未结束其他进程");
    o["stopped"] = true;
    return o;
}

Json recoverVirtualDisplay(AgentContext& context) {
    OVRecoveryError error;
    auto result = OVRecoverVirtualDisplayInDirectory(context, context.agentDirectory, &error);
    // The recovery's own code is passed on, and its message too unless that is empty.
    if (!result) fail(error.code, error.message.empty() ? "无法确认备用屏幕状态，现用画面未更改" : error.message);
    return *result;
}

}  // namespace zd::native
