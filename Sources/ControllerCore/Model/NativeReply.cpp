/*
 * Turns the native agent's raw output into checked values. NativeReply::parse finds the tagged
 * line, decodes it and returns a successful reply or throws the failure the agent reported.
 * requireSnapshot and requireDevices then test the optional members that one kind of answer needs,
 * because a successful reply may still lack them. VirtualSizing::pixels stands apart and works out
 * a display size from an aspect ratio.
 */
#include "ControllerCore/Model/NativeReply.hpp"

#include <cmath>
#include <set>

#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace zd::core {

namespace {

ControllerFailure badResponse() {
    return ControllerFailure(FailureCode::nativeBadResponse);
}

ControllerFailure incompleteState() {
    return ControllerFailure(FailureCode::nativeIncompleteState);
}

ControllerFailure badDevices() {
    return ControllerFailure(FailureCode::nativeBadDevices);
}

// An empty code means the agent sent one this build doesn't know; it falls through to the general
// advice, as does a known code without a text of its own.
std::string remedyFor(std::optional<FailureCode> code) {
    if (code == FailureCode::virtualRecoveryUnavailable)
        return "未能连接到支持记录修复的显示服务，现有画面保持。请先接入本机屏幕或确认独立远程控制可用，"
               "保存工作后注销并重新登录，再打开助手。";
    if (code == FailureCode::virtualRecoveryUntrusted)
        return "无法确认显示服务属于本应用，已停止修复。不会结束该进程或重建屏幕；请保留当前画面并导出诊断。";
    if (code == FailureCode::virtualRecoveryFailed)
        return "记录尚未修复，现有画面保留。请检查本用户存储是否可写并导出诊断，不要反复结束显示服务。";
    return "唤醒并解锁 iPad 后重新检查；如仍失败，请导出诊断。";
}

// Changes ASCII letters only and ignores the locale, which is enough for the hex digits of a UUID.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

template <class Self, class Field>
void NativeReply::Agent::fields(Self& self, Field&& field) {
    field("pid", self.pid);
    field("width", self.width);
    field("height", self.height);
}

NativeReply::Agent NativeReply::Agent::fromJson(const Json& j) {
    return json::readRecord<Agent>(j);
}

template <class Self, class Field>
void NativeReply::fields(Self& self, Field&& field) {
    field("version", self.version);
    field("success", self.success);
    field("code", self.code);
    field("message", self.message);
    field("devices", self.devices);
    field("sidecar", self.sidecar);
    field("displayID", self.displayID);
    field("virtualID", self.virtualID);
    field("virtualReady", self.virtualReady);
    field("layoutReady", self.layoutReady);
    field("agent", self.agent);
}

NativeReply NativeReply::fromJson(const Json& j) {
    return json::readRecord<NativeReply>(j);
}

NativeReply NativeReply::parse(std::string_view output) {
    std::optional<std::string> replyLine;
    for (auto& line : text::splitLines(output)) {
        // The tag must open the line; other output around the reply is skipped.
        if (!line.starts_with(tag)) continue;
        // A second reply line makes the answer ambiguous, even when both agree.
        if (replyLine) throw badResponse();
        replyLine = std::move(line);
    }
    if (!replyLine) throw badResponse();

    NativeReply reply;
    try {
        reply = json::decodeText<NativeReply>(std::string_view(*replyLine).substr(tag.size()));
    } catch (const DecodeError&) {
        throw badResponse();
    }
    // The version is tested before success, so a reply in another format isn't used even for its
    // failure code.
    if (reply.version != 1) throw badResponse();
    if (reply.success) return reply;

    // The agent's code is passed on as it came, known to this build or not.
    std::string code = reply.code.value_or(codeText(FailureCode::nativeFailed));
    // Looked up before the next statement moves code away.
    const auto known = json::fromRaw<FailureCode>(code);
    throw ControllerFailure::reported(std::move(code), reply.message.value_or("内置显示服务未完成操作"),
                                      remedyFor(known));
}

ConnectionSnapshot NativeReply::requireSnapshot(Date now) const {
    // All four must be present before they are dereferenced below. displayID isn't among them, so
    // it may be absent while the layout isn't ready.
    if (!sidecar || !virtualReady || !layoutReady || !virtualID) throw incompleteState();
    // Ready must go with a non-zero ID: ready with ID 0, or not ready with ID 7, contradicts
    // itself.
    if (*virtualReady != (*virtualID != 0)) throw incompleteState();
    // A ready layout implies a connected Sidecar, a ready virtual display and a real displayID; an
    // absent one counts as 0 and fails.
    if (*layoutReady && (*sidecar != LinkState::connected || !*virtualReady || displayID.value_or(0) == 0))
        throw incompleteState();
    return ConnectionSnapshot(*sidecar, LinkState::unknown, *virtualReady, *layoutReady, now);
}

std::vector<Device> NativeReply::requireDevices() const {
    if (!devices) throw badDevices();
    std::set<std::string> seen;
    for (const auto& device : *devices) {
        if (!Uuid::isValid(device.id) || device.name.empty()) throw badDevices();
        // Compared in upper case, so two spellings of one UUID count as a duplicate. The returned
        // list keeps the agent's spelling, and an empty list passes.
        if (!seen.insert(upper(device.id)).second) throw badDevices();
    }
    return *devices;
}

std::pair<int, int> VirtualSizing::pixels(std::int64_t width, std::int64_t height) {
    const auto badAspect = [] { return ControllerFailure(FailureCode::badAspect); };
    if (width < 1 || width > 4096 || height < 1 || height > 4096) throw badAspect();
    // std::round takes halves away from zero; doubling keeps the height even.
    const double half = static_cast<double>(height) * 2048.0 / static_cast<double>(width) / 2.0;
    // For 3:2, half is 682.67, which rounds to 683 and gives 1366. Rounding the full height
    // instead could give an odd number.
    const auto pixelHeight = static_cast<std::int64_t>(2 * std::round(half));
    // An input within range can still give an unusable height: 5:1 yields 410 and is refused,
    // while 1:2 yields exactly 4096 and passes.
    if (pixelHeight < 480 || pixelHeight > 4096) throw badAspect();
    return {2048, static_cast<int>(pixelHeight)};
}

}  // namespace zd::core
