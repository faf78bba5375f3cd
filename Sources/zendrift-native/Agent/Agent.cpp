/*
 * Carries one agent command from its arguments to its reply. runAgent parses, dispatches and turns
 * whatever standard, platform or native failure is thrown into a failure reply with exit status 1,
 * so the code below reports errors by throwing and not by return value. Serving a virtual display
 * returns its own status; the other valid commands reply and return 0. The display queries at the
 * end work on one complete list or fail, and find the spare display by vendor, model and serial
 * together.
 */
#include "zendrift-native/Agent/Agent.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "zendrift-native/Agent/Commands.hpp"
#include "zendrift-native/Agent/Reply.hpp"
#include "zendrift-native/Agent/Sidecar.hpp"
#include "Support/Clock.hpp"
#include "Support/Uuid.hpp"

namespace zd::native {

namespace {

// Room the display query is given; a full list may have been cut short.
constexpr std::size_t displayListCapacity = 64;

// Changes ASCII letters only, whatever the locale, so identifiers that differ just in case become
// the same text: "ab-1f" gives "AB-1F".
std::string upperCase(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The identifier of a state command; checked only once the Sidecar manager was obtained.
std::string requireDeviceID(const std::string& text) {
    if (!Uuid::isValid(text)) fail(FailureCode::badDeviceID, "设备标识无效");
    return upperCase(text);
}

int dispatch(const ParsedCommand& command, AgentContext& context) {
    switch (command.kind) {
        case CommandKind::virtualServe:
            return serveVirtualDisplay(context, command.width, command.height);
        case CommandKind::virtualStatus:
            reply(context, virtualStatus(context));
            return 0;
        case CommandKind::virtualRecover:
            reply(context, recoverVirtualDisplay(context));
            return 0;
        case CommandKind::virtualStop:
            reply(context, stopVirtualDisplay(context));
            return 0;
        case CommandKind::devices:
        case CommandKind::connectedDevices: {
            const auto manager = sidecarManager(context);
            reply(context, deviceList(context, manager, command.kind == CommandKind::connectedDevices));
            return 0;
        }
        case CommandKind::inspect:
        case CommandKind::layout: {
            const auto manager = sidecarManager(context);
            const auto id = requireDeviceID(command.device);
            // Layout is inspect with an arrangement first, so its reply describes the state after
            // the change.
            if (command.kind == CommandKind::layout) arrangeDisplays(context, manager, id, command.withSpare);
            reply(context, stateReply(context, manager, id, command.withSpare));
            return 0;
        }
        case CommandKind::connect:
        case CommandKind::disconnect: {
            const auto manager = sidecarManager(context);
            const auto id = requireDeviceID(command.device);
            driveSidecar(context, manager, id, command.kind == CommandKind::connect);
            // Always asks for the spare display too, as the parser takes no "without-spare" for
            // these two commands.
            reply(context, stateReply(context, manager, id, true));
            return 0;
        }
        case CommandKind::bad:
            break;
    }
    // Only a bad command gets here, since each other case returns. The failure is thrown and
    // becomes a reply in runAgent.
    fail(FailureCode::badCommand, "内部命令或参数无效");
}

}  // namespace

double SystemRunLoop::now() { return systemClock()->uptime(); }

void SystemRunLoop::runFor(double seconds) {
    // Written as a negation so that NaN is turned away along with zero and negative values; it
    // must not reach the integer cast below.
    if (!(seconds > 0)) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction left after whole seconds: 1.25 gives 1 s and 250,000,000 ns.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
    // round sleeps only the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The count includes the program name, so "virtual-serve" with width and height makes 4. Input
// that matches no branch returns with the kind it was created with.
ParsedCommand parseCommandLine(const std::vector<std::string>& args) {
    const std::size_t argc = args.size();
    const std::string command = argc > 1 ? args[1] : std::string();
    ParsedCommand parsed;
    if (command == "virtual-serve" && argc == 4) {
        parsed.kind = CommandKind::virtualServe;
        parsed.width = args[2];
        parsed.height = args[3];
    } else if (command == "virtual-status") {
        parsed.kind = CommandKind::virtualStatus;
    } else if (command == "virtual-recover" && argc == 2) {
        parsed.kind = CommandKind::virtualRecover;
    } else if (command == "devices") {
        parsed.kind = CommandKind::devices;
    } else if (command == "connected-devices") {
        parsed.kind = CommandKind::connectedDevices;
    } else if (command == "virtual-stop" && argc == 2) {
        parsed.kind = CommandKind::virtualStop;
    } else if ((argc == 3 || argc == 4) && (command == "inspect" || command == "layout")) {
        if (argc == 4 && args[3] != "without-spare") return parsed;
        parsed.kind = command == "inspect" ? CommandKind::inspect : CommandKind::layout;
        parsed.device = args[2];
        // A fourth argument got this far only as "without-spare", so three arguments mean the
        // spare is included.
        parsed.withSpare = argc == 3;
    } else if (argc == 3 && (command == "connect" || command == "disconnect")) {
        parsed.kind = command == "connect" ? CommandKind::connect : CommandKind::disconnect;
        parsed.device = args[2];
    }
    return parsed;
}

int runAgent(const std::vector<std::string>& args, AgentContext& context) {
    std::string code, message;
    try {
        return dispatch(parseCommandLine(args), context);
    } catch (const NativeFailure& failure) {
        code = json::rawValue(failure.code());
        message = failure.message();
    } catch (const sim::PlatformException& raised) {
        code = raised.name().value_or("");
        message = raised.reason().value_or("");
    } catch (const std::exception& error) {
        message = error.what();
    }
    // A standard exception brings no code, and a platform exception may lack a name or a reason;
    // these defaults keep both fields of the reply filled.
    if (code.empty()) code = json::rawValue(FailureCode::nativeException);
    if (message.empty()) message = "系统接口异常";
    reply(context, failureObject(code, message));
    return 1;
}

void pump(AgentContext& context, double seconds) {
    // The deadline is fixed once, so a slice that oversleeps shortens the next ones instead of
    // adding up. 0.12 s runs as about 0.05, 0.05 and 0.02; zero or less runs nothing.
    const double end = context.loop.now() + seconds;
    for (double left = seconds; left > 0; left = end - context.loop.now()) context.loop.runFor(std::min(left, 0.05));
}

void reply(AgentContext& context, const Json& object) { context.writeOut(replyLine(object)); }

void logWarning(AgentContext& context, const std::string& text) { context.writeErr(warningLine(text)); }

// Differs by user, so another user's spare display is not taken for this one's: user ID 501
// (0x1F5) gives 0x5A0001F5.
std::uint32_t spareSerial(uid_t realUser) { return static_cast<std::uint32_t>(realUser) + 0x5A000000u; }

bool isSpareDisplay(const sim::OnlineDisplay& display, uid_t realUser) {
    return display.vendor == spareVendor && display.model == spareModel && display.serial == spareSerial(realUser);
}

std::vector<sim::OnlineDisplay> onlineDisplays(AgentContext& context) {
    std::vector<sim::OnlineDisplay> list;
    const auto error = context.platform.onlineDisplays(displayListCapacity, list);
    // 63 displays are accepted, 64 are refused, because a filled list cannot be told from a
    // truncated one.
    if (error != 0 || list.size() >= displayListCapacity) fail(FailureCode::displayQueryFailed, "无法完整枚举显示器");
    return list;
}

Json displayEntries(const std::vector<sim::OnlineDisplay>& list) {
    Json entries = Json::array();
    for (const auto& d : list) {
        Json e = Json::object();
        e["id"] = d.id;
        e["main"] = d.main;
        e["mirrors"] = d.mirrors;
        e["vendor"] = d.vendor;
        e["model"] = d.model;
        e["serial"] = d.serial;
        e["x"] = d.x;
        e["y"] = d.y;
        e["width"] = d.width;
        e["height"] = d.height;
        entries.push_back(std::move(e));
    }
    return entries;
}

Json displays(AgentContext& context) { return displayEntries(onlineDisplays(context)); }

std::uint32_t virtualID(AgentContext& context) {
    // Zero means no spare display was found. The loop goes on after a match so that a second one
    // is noticed and fails, rather than one of the two being picked by list order.
    std::uint32_t found = 0;
    for (const auto& d : onlineDisplays(context)) {
        if (!isSpareDisplay(d, context.realUser)) continue;
        if (found != 0) fail(FailureCode::virtualAmbiguous, "存在重复的内置备用屏幕");
        found = d.id;
    }
    return found;
}

}  // namespace zd::native
