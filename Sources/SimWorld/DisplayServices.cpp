/*
 * Plays the system's display and Sidecar services on top of a DisplayWorldState kept in the store.
 * Queries read that state afresh and edits go through change(), and both prune orphans first. A
 * display configuration is staged: it is begun, collects mirror and origin changes, and touches
 * the displays only when completed. Sidecar objects are plain values whose methods are looked up
 * by name, and connection requests take effect later on the scheduler. Fields of the world choose
 * which calls fail, raise or lag. Scheduled work holds a pointer to the services, which must
 * therefore outlive it.
 */
#include "SimWorld/DisplayServices.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Support/ProcessRecord.hpp"
#include "SimWorld/Accessibility.hpp"
#include "Support/Uuid.hpp"

namespace zd::sim {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

constexpr std::string_view managerMethods[] = {"devices", "connectedDevices"};
constexpr std::string_view deviceMethods[] = {"model", "identifier", "name"};

// Apple's vendor number, which Sidecar displays carry.
constexpr std::uint32_t sidecarVendor = 0x610;
constexpr std::uint32_t sidecarModel = 0xA0F1;

// A 32-bit FNV-1a hash with ASCII letters raised to upper case first, so "ab-1" and "AB-1" get the
// same serial. The multiplication is meant to wrap, which unsigned arithmetic defines.
std::uint32_t serialFor(std::string_view identifier) {
    std::uint32_t h = 2166136261u;
    for (char c : identifier) h = (h ^ static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c)) * 16777619u;
    return h;
}

// Whether a display is the main one is worked out from the whole world, not stored in its entry,
// so both are needed.
OnlineDisplay describe(const DisplayWorldState& world, const DisplayEntry& d) {
    return OnlineDisplay{d.id,   d.x,        d.y,      d.width, d.height, world.mainDisplay() == d.id,
                         d.mirrors, d.vendor, d.model, d.serial};
}

}  // namespace

// QueueScheduler

void QueueScheduler::after(double seconds, std::function<void()> work) {
    (void)queue_->after(std::max(0.0, seconds), [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception&) {
            // Work of the platform that fails (a broken world file) simply does not happen.
        }
    });
}

// PlatformException

PlatformException::PlatformException(RaisedException raised)
    : Error(raised.reason.value_or("")), raised_(std::move(raised)) {}

// VirtualDisplay

std::uint32_t VirtualDisplay::displayID() const {
    // The handle holds only an id, so each call looks the display up again. It gives 0 once the
    // display is gone, is not virtual or belongs to another process; the start ticks tell this
    // process from another one that was given the same pid.
    const auto world = services_->read();
    const auto* d = world.find(id_);
    if (!d || !d->virtualDisplay || d->virtualDisplay->ownerPid != services_->ownerPid_ ||
        d->virtualDisplay->ownerStartTicks != services_->ownerStartTicks_)
        return 0;
    return id_;
}

// DisplayServices

DisplayServices::DisplayServices(SimStore store, Scheduler& scheduler)
    : store_(std::move(store)), scheduler_(scheduler), ownerPid_(::getpid()) {
    registerBuiltInServices();  // the world's defaults and its check
    const auto self = readProcessRecord(ownerPid_);
    // Stays 0 when the process record cannot be read. Displays created here are stamped with the
    // same value, so displayID() still recognizes them.
    ownerStartTicks_ = self ? self->startTicks : 0;
}

DisplayWorldState DisplayServices::read() const {
    auto world = store_.get<DisplayWorldState>();
    // Only the returned copy is pruned; the stored world keeps its orphans until the next
    // change().
    world.pruneOrphans();
    return world;
}

DisplayWorldState DisplayServices::change(const std::function<void(DisplayWorldState&)>& edit) const {
    return store_.modify<DisplayWorldState>([&](DisplayWorldState& world) {
        // Done before the edit, so that the edit works on the same pruned world that read() shows.
        world.pruneOrphans();
        edit(world);
    });
}

DisplayError DisplayServices::onlineDisplays(std::size_t capacity, std::vector<OnlineDisplay>& out) const {
    // Cleared ahead of the error test, so a failed query leaves an empty list and not the caller's
    // old one.
    out.clear();
    const auto world = read();
    if (world.queryError != 0) return world.queryError;
    for (const auto& d : world.displays) {
        if (!d.online) continue;
        // Displays beyond the capacity are left out without an error: with three online and a
        // capacity of 2, the first two are returned with code 0.
        if (out.size() == capacity) break;
        out.push_back(describe(world, d));
    }
    return 0;
}

std::optional<OnlineDisplay> DisplayServices::onlineDisplay(std::uint32_t id) const {
    const auto world = read();
    const auto* d = world.find(id);
    if (!d || !d->online) return std::nullopt;
    return describe(world, *d);
}

DisplayError DisplayServices::beginConfiguration(DisplayConfiguration& configuration) const {
    // Reset first, so a begin that fails leaves the configuration closed and later configure or
    // complete calls on it return the illegal argument error.
    configuration = {};
    const auto world = read();
    if (world.configuration.beginError != 0) return world.configuration.beginError;
    configuration.open = true;
    return 0;
}

DisplayError DisplayServices::configureMirror(DisplayConfiguration& configuration, std::uint32_t display,
                                              std::uint32_t source) const {
    if (!configuration.open) return displayErrorIllegalArgument;
    const auto world = read();
    // An error set in the world wins over the check of the ids, so it is returned even for an
    // unknown display.
    if (world.configuration.mirrorError != 0) return world.configuration.mirrorError;
    // Source 0 ends mirroring and so is not looked up; any other source must exist and differ from
    // the display itself.
    if (!world.find(display) || (source != 0 && (!world.find(source) || source == display)))
        return displayErrorIllegalArgument;
    configuration.changes.push_back({display, true, source, 0, 0});
    return 0;
}

DisplayError DisplayServices::configureOrigin(DisplayConfiguration& configuration, std::uint32_t display,
                                              std::int32_t x, std::int32_t y) const {
    if (!configuration.open) return displayErrorIllegalArgument;
    const auto world = read();
    if (world.configuration.originError != 0) return world.configuration.originError;
    if (!world.find(display)) return displayErrorIllegalArgument;
    // Only queued: the world keeps the old origin until the configuration is completed and its
    // changes are applied.
    configuration.changes.push_back({display, false, 0, x, y});
    return 0;
}

DisplayError DisplayServices::completeConfiguration(DisplayConfiguration& configuration, std::int32_t option) const {
    if (!configuration.open) return displayErrorIllegalArgument;
    // Taken once before anything is written, so the whole completion follows one set of settings.
    const auto knobs = read().configuration;
    if (knobs.completeError != 0) {
        // A failed completion also closes the configuration and drops its changes; the caller has
        // to begin again.
        configuration = {};
        return knobs.completeError;
    }
    // Moved out before the reset, so the caller's configuration is closed at once while the
    // changes live on in the work below.
    auto changes = std::move(configuration.changes);
    configuration = {};
    // Recorded in a change of its own, so a completion counts even when its changes are applied
    // later or not at all.
    change([&](DisplayWorldState& world) {
        world.configuration.lastOption = option;
        ++world.configuration.completed;
    });
    if (!knobs.applies) return 0;
    // Holds its own copy of the changes because it may run after this method has returned.
    auto apply = [this, changes] {
        change([&](DisplayWorldState& world) {
            // Mirroring is set before origins, and the layout is normalized once when both are in
            // place. Ids are looked up again because a delayed run may meet a world that has since
            // lost a display; such a change is skipped. When two changes of one kind name the same
            // display, the later one wins.
            for (const auto& c : changes)
                if (c.mirror)
                    if (auto* d = world.find(c.display); d && (c.source == 0 || world.find(c.source))) d->mirrors = c.source;
            for (const auto& c : changes)
                if (!c.mirror)
                    if (auto* d = world.find(c.display)) {
                        d->x = c.x;
                        d->y = c.y;
                    }
            world.normalize();
        });
    };
    // Without a delay the changes are in the world before this method returns.
    if (knobs.applyDelay > 0)
        scheduler_.after(knobs.applyDelay, std::move(apply));
    else
        apply();
    return 0;
}

void DisplayServices::cancelConfiguration(DisplayConfiguration& configuration) const { configuration = {}; }

bool DisplayServices::classAvailable(std::string_view className) const {
    return !contains(read().virtualDisplay.missingClasses, className);
}

std::optional<VirtualDisplay> DisplayServices::createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) const {
    // Stays 0 when the world is set to fail creation, and 0 is then read as no display.
    std::uint32_t id = 0;
    change([&](DisplayWorldState& world) {
        if (world.virtualDisplay.createFails) return;
        DisplayEntry entry;
        // The entry is at least one pixel wide and high, while the virtual display's info keeps
        // the limits as asked: a width of 0 gives 1 here and 0 there.
        entry.width = descriptor.maxPixelsWide > 0 ? descriptor.maxPixelsWide : 1;
        entry.height = descriptor.maxPixelsHigh > 0 ? descriptor.maxPixelsHigh : 1;
        entry.vendor = descriptor.vendorID;
        entry.model = descriptor.productID;
        entry.serial = descriptor.serialNum;
        VirtualDisplayInfo info;
        info.name = descriptor.name;
        info.ownerPid = ownerPid_;
        info.ownerStartTicks = ownerStartTicks_;
        info.maxPixelsWide = descriptor.maxPixelsWide;
        info.maxPixelsHigh = descriptor.maxPixelsHigh;
        info.widthMillimeters = descriptor.widthMillimeters;
        info.heightMillimeters = descriptor.heightMillimeters;
        entry.virtualDisplay = std::move(info);
        id = world.addDisplay(std::move(entry));
    });
    if (id == 0) return std::nullopt;
    // The handle points back to these services and reads through them, so it must not outlive
    // them.
    return VirtualDisplay(this, id);
}

std::optional<VirtualDisplayMode> DisplayServices::makeMode(std::uint32_t width, std::uint32_t height,
                                                            double refreshRate) const {
    if (read().virtualDisplay.modeFails) return std::nullopt;
    return VirtualDisplayMode{width, height, refreshRate};
}

bool DisplayServices::applySettings(const VirtualDisplay& display, const VirtualDisplaySettings& settings) const {
    bool applied = false;
    change([&](DisplayWorldState& world) {
        auto* d = world.find(display.id_);
        // A refused request, including one without modes, returns before any field is touched, so
        // applied stays false and the display keeps its former settings.
        if (world.virtualDisplay.settingsFail || !d || !d->virtualDisplay || settings.modes.empty()) return;
        d->virtualDisplay->hiDPI = settings.hiDPI;
        d->virtualDisplay->modes = settings.modes;
        // The first mode is the one in effect: with 1920x1080 listed before 1280x720 the display
        // becomes 1920x1080. Normalizing comes after, once the new size is known.
        d->width = settings.modes.front().width;
        d->height = settings.modes.front().height;
        world.normalize();
        applied = true;
    });
    return applied;
}

bool DisplayServices::sidecarFrameworkLoads() const { return read().sidecar.framework; }

SidecarObject DisplayServices::sidecarManagerClass() const {
    return read().sidecar.framework ? SidecarObject{SidecarObject::Type::managerClass} : SidecarObject{};
}

// A method is offered when its type has it and it is not listed as missing. For the manager and
// its class that list comes from the current world, for a device from the copy the object carries.
bool DisplayServices::offers(const SidecarObject& target, std::string_view method) const {
    const auto world = read();
    switch (target.type) {
        case SidecarObject::Type::managerClass:
            return method == "sharedManager" && !contains(world.sidecar.missingMethods, method);
        case SidecarObject::Type::manager:
            return std::find(std::begin(managerMethods), std::end(managerMethods), method) != std::end(managerMethods) &&
                   !contains(world.sidecar.missingMethods, method);
        case SidecarObject::Type::device:
            return std::find(std::begin(deviceMethods), std::end(deviceMethods), method) != std::end(deviceMethods) &&
                   !contains(target.device->missingMethods, method);
        case SidecarObject::Type::configuration:
            return method == "displayID";
        default:
            return false;
    }
}

// Called before the target is looked at, so an exception set for a method name is thrown whatever
// object the call is made on.
void DisplayServices::raiseIfAsked(const DisplayWorldState& world, std::string_view method) const {
    if (auto it = world.sidecar.raises.find(std::string(method)); it != world.sidecar.raises.end())
        throw PlatformException(it->second);
}

SidecarObject DisplayServices::call(const SidecarObject& target, std::string_view method) const {
    const auto world = read();
    raiseIfAsked(world, method);
    using T = SidecarObject::Type;
    if (target.type == T::managerClass && method == "sharedManager")
        return world.sidecar.manager ? SidecarObject{T::manager} : SidecarObject{};
    if (target.type == T::manager) {
        // Both lists are built by the same loop, which filters on the connected flag for
        // "connectedDevices" and on the listed flag for any other method.
        const bool connected = method == "connectedDevices";
        if (contains(world.sidecar.unreadableLists, method)) return SidecarObject{T::string, "unreadable"};
        SidecarObject list{T::array};
        for (const auto& d : world.sidecar.devices) {
            if (connected ? !d.connected : !d.listed) continue;
            SidecarObject device{T::device, d.identifier};
            // The object carries a copy of the device, so its model, name and identifier stay as
            // they were when the list was read, even if the world changes.
            device.device = d;
            list.items.push_back(std::move(device));
        }
        return list;
    }
    if (target.type == T::device) {
        const auto& d = *target.device;
        if (method == "model") return d.model ? SidecarObject{T::string, *d.model} : SidecarObject{};
        if (method == "name") return d.name ? SidecarObject{T::string, *d.name} : SidecarObject{};
        if (method == "identifier") {
            switch (d.identifierKind) {
                case IdentifierKind::uuid:
                    return SidecarObject{T::uuid, Uuid::parse(d.identifier)->string()};
                case IdentifierKind::string:
                    return SidecarObject{T::string, d.identifier};
                case IdentifierKind::number:
                    return SidecarObject{T::number, {}, 7};
            }
        }
    }
    if (target.type == T::configuration && method == "displayID") {
        // This text is the mark that configForDevice() leaves; it makes the answer a string where
        // a number is expected. Otherwise an id of 0 means no display and gives an empty object.
        if (target.text == "unreadable") return SidecarObject{T::string, "unreadable"};
        return target.number == 0 ? SidecarObject{} : SidecarObject{T::number, {}, target.number};
    }
    return SidecarObject{};
}

bool DisplayServices::offersConfigForDevice(const SidecarObject& manager) const {
    return manager.type == SidecarObject::Type::manager && !contains(read().sidecar.missingMethods, "configForDevice:");
}

SidecarObject DisplayServices::configForDevice(const SidecarObject&, const SidecarObject& device) const {
    auto world = read();
    raiseIfAsked(world, "configForDevice:");
    if (device.type != SidecarObject::Type::device) return SidecarObject{};
    // Found by identifier in the current world instead of in the object's copy, so a device
    // disconnected since it was listed has no configuration.
    const auto* d = world.findDevice(device.text);
    if (!d || !d->connected || d->config == ConfigKind::absent) return SidecarObject{};
    SidecarObject config{SidecarObject::Type::configuration};
    if (d->config == ConfigKind::unreadable) config.text = "unreadable";
    config.number = d->displayID;
    return config;
}

bool DisplayServices::offersConnection(const SidecarObject& manager, bool connect) const {
    return manager.type == SidecarObject::Type::manager &&
           !contains(read().sidecar.missingMethods,
                     connect ? "connectToDevice:completion:" : "disconnectFromDevice:completion:");
}

// Runs after a delay, so it judges the device as it is by then. A device already in the wanted
// state is left alone, so connecting twice adds one display, not two.
void DisplayServices::applyConnection(const std::string& identifier, bool connect) const {
    change([&](DisplayWorldState& world) {
        auto* device = world.findDevice(identifier);
        if (!device || device->connected == connect) return;
        if (connect) {
            DisplayEntry entry;
            entry.width = device->displayWidth;
            entry.height = device->displayHeight;
            entry.vendor = sidecarVendor;
            entry.model = sidecarModel;
            entry.serial = serialFor(device->identifier);
            const auto id = world.addDisplay(std::move(entry));
            // Looked up again because addDisplay() has altered the world since the first lookup.
            device = world.findDevice(identifier);
            device->connected = true;
            device->displayID = id;
        } else {
            // Kept before the field is cleared, since it is needed to remove the display; 0 means
            // there is none to remove.
            const auto id = device->displayID;
            device->connected = false;
            device->displayID = 0;
            if (id) world.removeDisplay(id);
        }
    });
}

void DisplayServices::requestConnection(const SidecarObject&, const SidecarObject& device, bool connect,
                                        std::function<void(std::optional<SidecarError>)> completion) const {
    const auto world = read();
    // Thrown to the caller directly, before any work is scheduled, so neither the state change nor
    // the completion follows.
    raiseIfAsked(world, connect ? "connectToDevice:completion:" : "disconnectFromDevice:completion:");
    const auto behaviour = connect ? world.sidecar.connect : world.sidecar.disconnect;
    if (device.type != SidecarObject::Type::device) return;
    const std::string identifier = device.text;
    // The state change and the completion are independent: a request that reports an error, or
    // never completes, can still connect the device. With a delay of 2 and a state delay of 1 the
    // completion comes after 2 seconds and the new state after 3, so a caller may be told of
    // success before the display is there.
    if (behaviour.appliesState) {
        scheduler_.after(behaviour.delay + behaviour.stateDelay,
                         [this, identifier, connect] { applyConnection(identifier, connect); });
    }
    if (behaviour.outcome == CompletionOutcome::never) return;
    std::optional<SidecarError> error;
    // Left empty for the remaining outcomes, so the completion receives no error.
    if (behaviour.outcome == CompletionOutcome::error) error = behaviour.error;
    scheduler_.after(behaviour.delay, [completion = std::move(completion), error] { completion(error); });
}

}  // namespace zd::sim
