#include "SimWorld/DisplayWorld.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "Support/ProcessRecord.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace zd::sim {

namespace {

template <class T>
T optional(const Json& j, std::string_view key, T fallback) {
    return json::opt<T>(j, key).value_or(std::move(fallback));
}

double seconds(const Json& j, std::string_view key, double fallback) {
    const double v = optional<double>(j, key, fallback);
    if (v < 0 || v > 3600) throw DecodeError(std::string(key), "应在 0 到 3600 秒之间");
    return v;
}

double coordinate(const Json& j, std::string_view key) {
    const double v = json::req<double>(j, key);
    if (std::fabs(v) > 1e7) throw DecodeError(std::string(key), "超出显示空间");
    return v;
}

}  // namespace

VirtualDisplayMode VirtualDisplayMode::fromJson(const Json& j) {
    return VirtualDisplayMode{json::req<std::uint32_t>(j, "width"), json::req<std::uint32_t>(j, "height"),
                              json::req<double>(j, "refreshRate")};
}

Json VirtualDisplayMode::toJson() const {
    Json o = Json::object();
    json::put(o, "width", width);
    json::put(o, "height", height);
    json::put(o, "refreshRate", refreshRate);
    return o;
}

VirtualDisplayInfo VirtualDisplayInfo::fromJson(const Json& j) {
    VirtualDisplayInfo v;
    v.name = json::req<std::string>(j, "name");
    v.ownerPid = json::req<pid_t>(j, "ownerPid");
    v.ownerStartTicks = json::req<std::uint64_t>(j, "ownerStartTicks");
    v.maxPixelsWide = json::req<std::uint32_t>(j, "maxPixelsWide");
    v.maxPixelsHigh = json::req<std::uint32_t>(j, "maxPixelsHigh");
    v.widthMillimeters = json::req<double>(j, "widthMillimeters");
    v.heightMillimeters = json::req<double>(j, "heightMillimeters");
    v.hiDPI = json::req<bool>(j, "hiDPI");
    v.modes = json::req<std::vector<VirtualDisplayMode>>(j, "modes");
    return v;
}

Json VirtualDisplayInfo::toJson() const {
    Json o = Json::object();
    json::put(o, "name", name);
    json::put(o, "ownerPid", ownerPid);
    json::put(o, "ownerStartTicks", ownerStartTicks);
    json::put(o, "maxPixelsWide", maxPixelsWide);
    json::put(o, "maxPixelsHigh", maxPixelsHigh);
    json::put(o, "widthMillimeters", widthMillimeters);
    json::put(o, "heightMillimeters", heightMillimeters);
    json::put(o, "hiDPI", hiDPI);
    json::put(o, "modes", modes);
    return o;
}

DisplayEntry DisplayEntry::fromJson(const Json& j) {
    DisplayEntry d;
    d.id = json::req<std::uint32_t>(j, "id");
    if (d.id == 0) throw DecodeError("id", "不能为 0");
    d.x = coordinate(j, "x");
    d.y = coordinate(j, "y");
    d.width = coordinate(j, "width");
    d.height = coordinate(j, "height");
    if (d.width <= 0 || d.height <= 0) throw DecodeError("width", "显示器尺寸须为正数");
    d.mirrors = optional<std::uint32_t>(j, "mirrors", 0);
    d.vendor = json::req<std::uint32_t>(j, "vendor");
    d.model = json::req<std::uint32_t>(j, "model");
    d.serial = json::req<std::uint32_t>(j, "serial");
    d.online = optional<bool>(j, "online", true);
    d.active = optional<bool>(j, "active", true);
    d.asleep = optional<bool>(j, "asleep", false);
    d.virtualDisplay = json::opt<VirtualDisplayInfo>(j, "virtual");
    return d;
}

Json DisplayEntry::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "x", x);
    json::put(o, "y", y);
    json::put(o, "width", width);
    json::put(o, "height", height);
    json::put(o, "mirrors", mirrors);
    json::put(o, "vendor", vendor);
    json::put(o, "model", model);
    json::put(o, "serial", serial);
    json::put(o, "online", online);
    json::put(o, "active", active);
    json::put(o, "asleep", asleep);
    json::put(o, "virtual", virtualDisplay);
    return o;
}

VirtualDisplayKnobs VirtualDisplayKnobs::fromJson(const Json& j) {
    VirtualDisplayKnobs k;
    k.missingClasses = optional<std::vector<std::string>>(j, "missingClasses", {});
    k.createFails = optional<bool>(j, "createFails", false);
    k.modeFails = optional<bool>(j, "modeFails", false);
    k.settingsFail = optional<bool>(j, "settingsFail", false);
    return k;
}

Json VirtualDisplayKnobs::toJson() const {
    Json o = Json::object();
    json::put(o, "missingClasses", missingClasses);
    json::put(o, "createFails", createFails);
    json::put(o, "modeFails", modeFails);
    json::put(o, "settingsFail", settingsFail);
    return o;
}

ConfigurationKnobs ConfigurationKnobs::fromJson(const Json& j) {
    ConfigurationKnobs k;
    k.beginError = optional<DisplayError>(j, "beginError", 0);
    k.mirrorError = optional<DisplayError>(j, "mirrorError", 0);
    k.originError = optional<DisplayError>(j, "originError", 0);
    k.completeError = optional<DisplayError>(j, "completeError", 0);
    k.applies = optional<bool>(j, "applies", true);
    k.applyDelay = seconds(j, "applyDelay", 0);
    k.lastOption = optional<std::int32_t>(j, "lastOption", 0);
    k.completed = optional<std::uint32_t>(j, "completed", 0);
    return k;
}

Json ConfigurationKnobs::toJson() const {
    Json o = Json::object();
    json::put(o, "beginError", beginError);
    json::put(o, "mirrorError", mirrorError);
    json::put(o, "originError", originError);
    json::put(o, "completeError", completeError);
    json::put(o, "applies", applies);
    json::put(o, "applyDelay", applyDelay);
    json::put(o, "lastOption", lastOption);
    json::put(o, "completed", completed);
    return o;
}

SidecarDevice SidecarDevice::fromJson(const Json& j) {
    SidecarDevice d;
    d.identifier = json::req<std::string>(j, "identifier");
    d.identifierKind = optional<IdentifierKind>(j, "identifierKind", IdentifierKind::uuid);
    if (d.identifierKind == IdentifierKind::uuid && !Uuid::isValid(d.identifier))
        throw DecodeError("identifier", "不是有效的 UUID（其他形式请设 identifierKind）");
    d.model = json::opt<std::string>(j, "model");
    d.name = json::opt<std::string>(j, "name");
    d.listed = optional<bool>(j, "listed", true);
    d.connected = optional<bool>(j, "connected", false);
    d.displayID = optional<std::uint32_t>(j, "displayID", 0);
    d.config = optional<ConfigKind>(j, "config", ConfigKind::present);
    d.displayWidth = optional<double>(j, "displayWidth", 1180);
    d.displayHeight = optional<double>(j, "displayHeight", 820);
    if (!(d.displayWidth > 0 && d.displayWidth <= 1e5 && d.displayHeight > 0 && d.displayHeight <= 1e5))
        throw DecodeError("displayWidth", "显示器尺寸须为正数");
    d.missingMethods = optional<std::vector<std::string>>(j, "missingMethods", {});
    return d;
}

Json SidecarDevice::toJson() const {
    Json o = Json::object();
    json::put(o, "identifier", identifier);
    json::put(o, "identifierKind", identifierKind);
    json::put(o, "model", model);
    json::put(o, "name", name);
    json::put(o, "listed", listed);
    json::put(o, "connected", connected);
    json::put(o, "displayID", displayID);
    json::put(o, "config", config);
    json::put(o, "displayWidth", displayWidth);
    json::put(o, "displayHeight", displayHeight);
    json::put(o, "missingMethods", missingMethods);
    return o;
}

SidecarError SidecarError::fromJson(const Json& j) {
    return SidecarError{json::req<std::string>(j, "description"), json::req<std::string>(j, "domain"),
                        json::req<std::int64_t>(j, "code")};
}

Json SidecarError::toJson() const {
    Json o = Json::object();
    json::put(o, "description", description);
    json::put(o, "domain", domain);
    json::put(o, "code", code);
    return o;
}

ConnectionBehaviour ConnectionBehaviour::fromJson(const Json& j) {
    ConnectionBehaviour b;
    b.outcome = optional<CompletionOutcome>(j, "outcome", CompletionOutcome::success);
    b.delay = seconds(j, "delay", 0.05);
    b.appliesState = optional<bool>(j, "appliesState", true);
    b.stateDelay = seconds(j, "stateDelay", 0);
    b.error = json::opt<SidecarError>(j, "error");
    if (b.outcome == CompletionOutcome::error && !b.error) throw DecodeError("error", "结果为 error 时必须给出错误");
    return b;
}

Json ConnectionBehaviour::toJson() const {
    Json o = Json::object();
    json::put(o, "outcome", outcome);
    json::put(o, "delay", delay);
    json::put(o, "appliesState", appliesState);
    json::put(o, "stateDelay", stateDelay);
    json::put(o, "error", error);
    return o;
}

RaisedException RaisedException::fromJson(const Json& j) {
    return RaisedException{json::opt<std::string>(j, "name"), json::opt<std::string>(j, "reason")};
}

Json RaisedException::toJson() const {
    Json o = Json::object();
    json::put(o, "name", name);
    json::put(o, "reason", reason);
    return o;
}

SidecarKnobs SidecarKnobs::fromJson(const Json& j) {
    SidecarKnobs k;
    k.framework = optional<bool>(j, "framework", true);
    k.manager = optional<bool>(j, "manager", true);
    k.missingMethods = optional<std::vector<std::string>>(j, "missingMethods", {});
    k.unreadableLists = optional<std::vector<std::string>>(j, "unreadableLists", {});
    k.raises = optional<std::map<std::string, RaisedException>>(j, "raises", {});
    k.devices = optional<std::vector<SidecarDevice>>(j, "devices", {});
    k.connect = optional<ConnectionBehaviour>(j, "connect", {});
    k.disconnect = optional<ConnectionBehaviour>(j, "disconnect", {});
    return k;
}

Json SidecarKnobs::toJson() const {
    Json o = Json::object();
    json::put(o, "framework", framework);
    json::put(o, "manager", manager);
    json::put(o, "missingMethods", missingMethods);
    json::put(o, "unreadableLists", unreadableLists);
    json::put(o, "raises", raises);
    json::put(o, "devices", devices);
    json::put(o, "connect", connect);
    json::put(o, "disconnect", disconnect);
    return o;
}

DisplayWorldState DisplayWorldState::initial() {
    DisplayWorldState s;
    DisplayEntry builtIn;
    builtIn.id = 1;
    builtIn.width = 1512;
    builtIn.height = 982;
    builtIn.vendor = 0x610;
    builtIn.model = 0xA050;
    builtIn.serial = 0xFD626D62;
    s.displays.push_back(builtIn);
    return s;
}

DisplayWorldState DisplayWorldState::fromJson(const Json& j) {
    DisplayWorldState s;
    s.displays = json::req<std::vector<DisplayEntry>>(j, "displays");
    if (s.displays.size() > maximumDisplays) throw DecodeError("displays", "最多 64 个显示器");
    std::set<std::uint32_t> ids;
    for (const auto& d : s.displays)
        if (!ids.insert(d.id).second) throw DecodeError("displays", "显示器编号重复：" + std::to_string(d.id));
    s.nextDisplayID = optional<std::uint32_t>(j, "nextDisplayID", 2);
    if (s.nextDisplayID == 0) throw DecodeError("nextDisplayID", "不能为 0");
    s.queryError = optional<DisplayError>(j, "queryError", 0);
    s.orphansLinger = optional<bool>(j, "orphansLinger", false);
    s.virtualDisplay = optional<VirtualDisplayKnobs>(j, "virtualDisplay", {});
    s.configuration = optional<ConfigurationKnobs>(j, "configuration", {});
    s.sidecar = optional<SidecarKnobs>(j, "sidecar", {});
    return s;
}

Json DisplayWorldState::toJson() const {
    Json o = Json::object();
    json::put(o, "displays", displays);
    json::put(o, "nextDisplayID", nextDisplayID);
    json::put(o, "queryError", queryError);
    json::put(o, "orphansLinger", orphansLinger);
    json::put(o, "virtualDisplay", virtualDisplay);
    json::put(o, "configuration", configuration);
    json::put(o, "sidecar", sidecar);
    return o;
}

DisplayEntry* DisplayWorldState::find(std::uint32_t id) {
    for (auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

const DisplayEntry* DisplayWorldState::find(std::uint32_t id) const {
    return const_cast<DisplayWorldState*>(this)->find(id);
}

SidecarDevice* DisplayWorldState::findDevice(std::string_view identifier) {
    for (auto& d : sidecar.devices)
        if (text::asciiEqualIgnoringCase(d.identifier, identifier)) return &d;
    return nullptr;
}

std::uint32_t DisplayWorldState::addDisplay(DisplayEntry entry) {
    if (displays.size() >= maximumDisplays) return 0;
    while (nextDisplayID == 0 || find(nextDisplayID)) ++nextDisplayID;
    entry.id = nextDisplayID++;
    entry.mirrors = 0;
    bool any = false;
    double right = 0;
    for (const auto& d : displays) {
        if (d.mirrors != 0 || !d.online) continue;
        right = any ? std::max(right, d.x + d.width) : d.x + d.width;
        any = true;
    }
    entry.x = any ? right : 0;
    entry.y = 0;
    displays.push_back(std::move(entry));
    normalize();
    return displays.back().id;
}

void DisplayWorldState::removeDisplay(std::uint32_t id) {
    std::erase_if(displays, [&](const DisplayEntry& d) { return d.id == id; });
    for (auto& d : displays)
        if (d.mirrors == id) d.mirrors = 0;
    for (auto& device : sidecar.devices)
        if (device.displayID == id) device.displayID = 0;
    normalize();
}

bool DisplayWorldState::pruneOrphans() {
    if (orphansLinger) return false;
    std::vector<std::uint32_t> gone;
    for (const auto& d : displays)
        if (d.virtualDisplay && !processIsRunning(d.virtualDisplay->ownerPid, d.virtualDisplay->ownerStartTicks))
            gone.push_back(d.id);
    for (auto id : gone) removeDisplay(id);
    return !gone.empty();
}

void DisplayWorldState::normalize() {
    // A mirror set shows one picture at the source's place.
    for (auto& d : displays) {
        const DisplayEntry* source = d.mirrors ? find(d.mirrors) : nullptr;
        for (int hops = 0; source && source->mirrors && hops < 64; ++hops) source = find(source->mirrors);
        if (source && source != &d) {
            d.x = source->x;
            d.y = source->y;
        }
    }
    const DisplayEntry* first = nullptr;
    for (const auto& d : displays) {
        if (d.mirrors != 0 || !d.online) continue;
        if (d.x == 0 && d.y == 0) return;
        if (!first) first = &d;
    }
    if (!first) return;
    const double dx = first->x, dy = first->y;
    for (auto& d : displays) {
        d.x -= dx;
        d.y -= dy;
    }
}

std::uint32_t DisplayWorldState::mainDisplay() const {
    for (const auto& d : displays)
        if (d.online && d.mirrors == 0 && d.x == 0 && d.y == 0) return d.id;
    return 0;
}

}  // namespace zd::sim
