/*
 * Converts the display world to and from JSON and keeps its arrangement consistent as displays
 * come and go. Each record names its keys once in a fields template, which fromJson and toJson
 * share through the json helpers, with range and cross-key checks attached to the keys. The state
 * methods at the end work on the state in memory: addDisplay and removeDisplay both finish with
 * normalize, and pruneOrphans removes through removeDisplay. That shared last step puts a display
 * at the origin where it can, and mainDisplay depends on it.
 */
#include "SimWorld/DisplayWorld.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "Support/JsonFields.hpp"
#include "Support/ProcessRecord.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"

namespace zd::sim {

namespace {

// Seconds of a knob: 0 to an hour.
void checkSeconds(double v) {
    if (v < 0 || v > 3600) json::fail("应在 0 到 3600 秒之间");
}

// Bounds either sign, limit included: -1e7 passes and 1.1e7 fails. Widths and heights go through
// it too, so their sign needs the separate check in DisplayEntry.
void checkCoordinate(double v) {
    if (std::fabs(v) > 1e7) json::fail("超出显示空间");
}

// 0 means "no display" in mirrors, in a device's displayID and in addDisplay's result, so no
// display may carry it.
void checkDisplayID(std::uint32_t id) {
    if (id == 0) json::fail("不能为 0");
}

}  // namespace

template <class Self, class Field>
void VirtualDisplayMode::fields(Self& self, Field&& field) {
    field("width", self.width);
    field("height", self.height);
    field("refreshRate", self.refreshRate);
}

VirtualDisplayMode VirtualDisplayMode::fromJson(const Json& j) {
    return json::readRecord<VirtualDisplayMode>(j);
}
Json VirtualDisplayMode::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void VirtualDisplayInfo::fields(Self& self, Field&& field) {
    field("name", self.name);
    // The pid and the start ticks belong together: pruneOrphans passes both, so a later process
    // that got the same pid does not count as the owner.
    field("ownerPid", self.ownerPid);
    field("ownerStartTicks", self.ownerStartTicks);
    field("maxPixelsWide", self.maxPixelsWide);
    field("maxPixelsHigh", self.maxPixelsHigh);
    field("widthMillimeters", self.widthMillimeters);
    field("heightMillimeters", self.heightMillimeters);
    field("hiDPI", self.hiDPI);
    field("modes", self.modes);
}

VirtualDisplayInfo VirtualDisplayInfo::fromJson(const Json& j) {
    return json::readRecord<VirtualDisplayInfo>(j);
}
Json VirtualDisplayInfo::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void DisplayEntry::fields(Self& self, Field&& field) {
    field("id", self.id, checkDisplayID);
    field("x", self.x, checkCoordinate);
    field("y", self.y, checkCoordinate);
    field("width", self.width, checkCoordinate);
    // The check reads both sizes from self, so width has to stay listed before height. The error
    // names "width" whichever size is wrong: 1512 by 0 is reported there too.
    field("height", self.height, checkCoordinate, [&self](double) {
        if (self.width <= 0 || self.height <= 0) throw DecodeError("width", "显示器尺寸须为正数");
    });
    field("mirrors", self.mirrors, json::byDefault(std::uint32_t{0}));
    field("vendor", self.vendor);
    field("model", self.model);
    field("serial", self.serial);
    field("online", self.online, json::byDefault(true));
    field("active", self.active, json::byDefault(true));
    field("asleep", self.asleep, json::byDefault(false));
    // Present only for virtual displays; pruneOrphans passes over an entry without it.
    field("virtual", self.virtualDisplay);
}

DisplayEntry DisplayEntry::fromJson(const Json& j) {
    return json::readRecord<DisplayEntry>(j);
}
Json DisplayEntry::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void VirtualDisplayKnobs::fields(Self& self, Field&& field) {
    field("missingClasses", self.missingClasses, json::byDefault(std::vector<std::string>{}));
    field("createFails", self.createFails, json::byDefault(false));
    field("modeFails", self.modeFails, json::byDefault(false));
    field("settingsFail", self.settingsFail, json::byDefault(false));
}

VirtualDisplayKnobs VirtualDisplayKnobs::fromJson(const Json& j) {
    return json::readRecord<VirtualDisplayKnobs>(j);
}
Json VirtualDisplayKnobs::toJson() const {
    return json::writeFields(*this);
}

// With each key left out, every step succeeds and the change applies with no delay.
template <class Self, class Field>
void ConfigurationKnobs::fields(Self& self, Field&& field) {
    field("beginError", self.beginError, json::byDefault(DisplayError{0}));
    field("mirrorError", self.mirrorError, json::byDefault(DisplayError{0}));
    field("originError", self.originError, json::byDefault(DisplayError{0}));
    field("completeError", self.completeError, json::byDefault(DisplayError{0}));
    field("applies", self.applies, json::byDefault(true));
    field("applyDelay", self.applyDelay, json::byDefault(0.0), checkSeconds);
    field("lastOption", self.lastOption, json::byDefault(std::int32_t{0}));
    field("completed", self.completed, json::byDefault(std::uint32_t{0}));
}

ConfigurationKnobs ConfigurationKnobs::fromJson(const Json& j) {
    return json::readRecord<ConfigurationKnobs>(j);
}
Json ConfigurationKnobs::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void SidecarDevice::fields(Self& self, Field&& field) {
    field("identifier", self.identifier);
    // Checked on the kind because the rule needs both keys, so identifier must be listed first.
    // The text "42" is accepted with kind number but refused with kind uuid.
    field("identifierKind", self.identifierKind, json::byDefault(IdentifierKind::uuid), [&self](IdentifierKind) {
        if (self.identifierKind == IdentifierKind::uuid && !Uuid::isValid(self.identifier))
            throw DecodeError("identifier", "不是有效的 UUID（其他形式请设 identifierKind）");
    });
    field("model", self.model);
    field("name", self.name);
    field("listed", self.listed, json::byDefault(true));
    field("connected", self.connected, json::byDefault(false));
    field("displayID", self.displayID, json::byDefault(std::uint32_t{0}));
    field("config", self.config, json::byDefault(ConfigKind::present));
    field("displayWidth", self.displayWidth, json::byDefault(1180.0));
    // One check for both sizes, placed on the later key and reported under "displayWidth". The
    // negated condition also refuses NaN, which fails every comparison.
    field("displayHeight", self.displayHeight, json::byDefault(820.0), [&self](double) {
        if (!(self.displayWidth > 0 && self.displayWidth <= 1e5 && self.displayHeight > 0 && self.displayHeight <= 1e5))
            throw DecodeError("displayWidth", "显示器尺寸须为正数");
    });
    field("missingMethods", self.missingMethods, json::byDefault(std::vector<std::string>{}));
}

SidecarDevice SidecarDevice::fromJson(const Json& j) {
    return json::readRecord<SidecarDevice>(j);
}
Json SidecarDevice::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void SidecarError::fields(Self& self, Field&& field) {
    field("description", self.description);
    field("domain", self.domain);
    field("code", self.code);
}

SidecarError SidecarError::fromJson(const Json& j) {
    return json::readRecord<SidecarError>(j);
}
Json SidecarError::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void ConnectionBehaviour::fields(Self& self, Field&& field) {
    field("outcome", self.outcome, json::byDefault(CompletionOutcome::success));
    field("delay", self.delay, json::byDefault(0.05), checkSeconds);
    field("appliesState", self.appliesState, json::byDefault(true));
    field("stateDelay", self.stateDelay, json::byDefault(0.0), checkSeconds);
    // Needs outcome to be read first. An error given beside another outcome is accepted; only
    // outcome error without one is refused.
    field("error", self.error, [&self](const std::optional<SidecarError>& error) {
        if (self.outcome == CompletionOutcome::error && !error) json::fail("结果为 error 时必须给出错误");
    });
}

ConnectionBehaviour ConnectionBehaviour::fromJson(const Json& j) {
    return json::readRecord<ConnectionBehaviour>(j);
}
Json ConnectionBehaviour::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void RaisedException::fields(Self& self, Field&& field) {
    field("name", self.name);
    field("reason", self.reason);
}

RaisedException RaisedException::fromJson(const Json& j) {
    return json::readRecord<RaisedException>(j);
}
Json RaisedException::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void SidecarKnobs::fields(Self& self, Field&& field) {
    field("framework", self.framework, json::byDefault(true));
    field("manager", self.manager, json::byDefault(true));
    field("missingMethods", self.missingMethods, json::byDefault(std::vector<std::string>{}));
    field("unreadableLists", self.unreadableLists, json::byDefault(std::vector<std::string>{}));
    field("raises", self.raises, json::byDefault(std::map<std::string, RaisedException>{}));
    field("devices", self.devices, json::byDefault(std::vector<SidecarDevice>{}));
    // This default comes from the member initialisers, while an object with some keys left out
    // uses the defaults in ConnectionBehaviour::fields. Change a default, such as the delay of
    // 0.05, in both places.
    field("connect", self.connect, json::byDefault(ConnectionBehaviour{}));
    field("disconnect", self.disconnect, json::byDefault(ConnectionBehaviour{}));
}

SidecarKnobs SidecarKnobs::fromJson(const Json& j) {
    return json::readRecord<SidecarKnobs>(j);
}
Json SidecarKnobs::toJson() const {
    return json::writeFields(*this);
}

// The origin stays at 0, 0, which makes this display main. The first addDisplay then takes
// identifier 2 and lands at x = 1512, the right edge of this screen.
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

namespace {

// Identifiers must be unique because find stops at the first match while removeDisplay erases
// every match. Exactly 64 displays still pass.
void checkDisplays(const std::vector<DisplayEntry>& displays) {
    if (displays.size() > maximumDisplays) json::fail("最多 64 个显示器");
    std::set<std::uint32_t> ids;
    for (const auto& d : displays)
        if (!ids.insert(d.id).second) json::fail("显示器编号重复：" + std::to_string(d.id));
}

}  // namespace

template <class Self, class Field>
void DisplayWorldState::fields(Self& self, Field&& field) {
    field("displays", self.displays, checkDisplays);
    // May name an identifier already in use: addDisplay steps past taken ones.
    field("nextDisplayID", self.nextDisplayID, json::byDefault(std::uint32_t{2}), checkDisplayID);
    field("queryError", self.queryError, json::byDefault(DisplayError{0}));
    field("orphansLinger", self.orphansLinger, json::byDefault(false));
    field("virtualDisplay", self.virtualDisplay, json::byDefault(VirtualDisplayKnobs{}));
    field("configuration", self.configuration, json::byDefault(ConfigurationKnobs{}));
    field("sidecar", self.sidecar, json::byDefault(SidecarKnobs{}));
}

DisplayWorldState DisplayWorldState::fromJson(const Json& j) {
    return json::readRecord<DisplayWorldState>(j);
}
Json DisplayWorldState::toJson() const {
    return json::writeFields(*this);
}

// Finds offline displays as well. The pointer leads into the displays vector, so adding or
// removing a display can invalidate it.
DisplayEntry* DisplayWorldState::find(std::uint32_t id) {
    for (auto& d : displays)
        if (d.id == id) return &d;
    return nullptr;
}

// The cast is sound because the other overload only reads, and the result is const again.
const DisplayEntry* DisplayWorldState::find(std::uint32_t id) const {
    return const_cast<DisplayWorldState*>(this)->find(id);
}

// Ignores ASCII case, so a UUID matches in upper or lower case. Unlisted and unconnected devices
// are found too.
SidecarDevice* DisplayWorldState::findDevice(std::string_view identifier) {
    for (auto& d : sidecar.devices)
        if (text::asciiEqualIgnoringCase(d.identifier, identifier)) return &d;
    return nullptr;
}

// Overwrites the entry's id, mirrors and position; its other fields stay as the caller set them. A
// full world returns 0 before the identifier counter moves.
std::uint32_t DisplayWorldState::addDisplay(DisplayEntry entry) {
    if (displays.size() >= maximumDisplays) return 0;
    while (nextDisplayID == 0 || find(nextDisplayID)) ++nextDisplayID;
    // Stepping on after use keeps the identifier of a removed display from being handed out again.
    entry.id = nextDisplayID++;
    entry.mirrors = 0;
    bool any = false;
    double right = 0;
    for (const auto& d : displays) {
        if (d.mirrors != 0 || !d.online) continue;
        // The first arranged display sets the edge outright, so an arrangement wholly left of 0
        // counts: x = -2000 and width 1000 give -1000, not 0.
        right = any ? std::max(right, d.x + d.width) : d.x + d.width;
        any = true;
    }
    entry.x = any ? right : 0;
    entry.y = 0;
    displays.push_back(std::move(entry));
    normalize();
    // The entry was moved from, so the identifier is read from the list; normalize does not
    // reorder it.
    return displays.back().id;
}

// Displays that mirrored the removed one become arranged displays at the place they had, so a
// mirror of the main display can take over as main. A Sidecar device loses its displayID but keeps
// its connected flag.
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
    // Identifiers are gathered first because removeDisplay erases from the vector this loop walks.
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
        // Follows a chain to its end: if 3 mirrors 2 and 2 mirrors 1, display 3 goes to the origin
        // of 1. The hop limit ends the walk when displays mirror each other in a ring.
        for (int hops = 0; source && source->mirrors && hops < 64; ++hops) source = find(source->mirrors);
        // A display whose source does not exist, or is itself, stays where it is.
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
    // With no online display outside a mirror set there is nothing to anchor, and mainDisplay
    // gives 0.
    if (!first) return;
    // Copied before the loop, which changes first's own position. Everything shifts, offline and
    // mirroring displays included, so relative places hold: displays at 1512 and 3024 move to 0
    // and 1512.
    const double dx = first->x, dy = first->y;
    for (auto& d : displays) {
        d.x -= dx;
        d.y -= dy;
    }
}

// Exact comparison with 0 works because normalize subtracts the first display's own coordinates
// from themselves.
std::uint32_t DisplayWorldState::mainDisplay() const {
    for (const auto& d : displays)
        if (d.online && d.mirrors == 0 && d.x == 0 && d.y == 0) return d.id;
    return 0;
}

}  // namespace zd::sim
