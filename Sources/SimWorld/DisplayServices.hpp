#pragma once

// The platform calls of the simulated display world, as a program makes them: the online display
// list and its properties, the display-configuration transaction, the private virtual-display
// classes and the Sidecar manager. Each call reads or changes the shared "display-world" state.
//
// Work that the platform does later (a Sidecar completion, a configuration that shows after a
// while) runs on a Scheduler: a queue of the program's network context, a virtual clock in tests.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SimWorld/DisplayWorld.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Error.hpp"
#include "Support/Queue.hpp"

namespace zd::sim {

// Runs work once the delay has passed, on a thread other than the caller's.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void after(double seconds, std::function<void()> work) = 0;
};

// The scheduled work on a serial queue, in time order. Work still pending when the program's
// runtime ends never runs.
class QueueScheduler final : public Scheduler {
public:
    explicit QueueScheduler(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
    void after(double seconds, std::function<void()> work) override;

private:
    std::shared_ptr<Queue> queue_;
};

// An exception raised by a platform interface, with the name and reason it carries (either may be
// missing).
class PlatformException : public Error {
public:
    explicit PlatformException(RaisedException raised);
    const std::optional<std::string>& name() const { return raised_.name; }
    const std::optional<std::string>& reason() const { return raised_.reason; }

private:
    RaisedException raised_;
};

// One online display with the properties the display queries give.
struct OnlineDisplay {
    std::uint32_t id = 0;
    double x = 0, y = 0, width = 0, height = 0;
    bool main = false;
    std::uint32_t mirrors = 0;
    std::uint32_t vendor = 0, model = 0, serial = 0;
};

// An open display-configuration transaction: the changes, applied together on completion.
struct DisplayConfiguration {
    struct Change {
        std::uint32_t display = 0;
        bool mirror = false;  // else an origin
        std::uint32_t source = 0;
        std::int32_t x = 0, y = 0;
    };
    std::vector<Change> changes;
    bool open = false;
};

struct VirtualDisplayDescriptor {
    std::string name;
    std::uint32_t vendorID = 0, productID = 0, serialNum = 0;
    std::uint32_t maxPixelsWide = 0, maxPixelsHigh = 0;
    double widthMillimeters = 0, heightMillimeters = 0;
};

struct VirtualDisplaySettings {
    bool hiDPI = false;
    std::vector<VirtualDisplayMode> modes;
};

// An object of the Sidecar framework, as the dynamic calls hand it back.
struct SidecarObject {
    enum class Type { nil, managerClass, manager, device, configuration, string, uuid, number, array, other };
    Type type = Type::nil;
    std::string text;                 // string; uuid in canonical form; the device's identifier
    double number = 0;
    std::vector<SidecarObject> items;  // array
    std::optional<SidecarDevice> device;  // device (as it was when listed)

    bool isNil() const { return type == Type::nil; }
};

class DisplayServices;

// A virtual display this process created; the display goes when the process ends.
class VirtualDisplay {
public:
    // The display's identifier now, 0 once it has gone from the world.
    std::uint32_t displayID() const;

private:
    friend class DisplayServices;
    VirtualDisplay(const DisplayServices* services, std::uint32_t id) : services_(services), id_(id) {}
    const DisplayServices* services_;
    std::uint32_t id_;
};

class DisplayServices {
public:
    DisplayServices(SimStore store, Scheduler& scheduler);

    // The owner recorded for virtual displays this process creates.
    pid_t ownerPid() const { return ownerPid_; }

    // Display queries. The list holds at most `capacity` displays; a non-zero result is the error.
    DisplayError onlineDisplays(std::size_t capacity, std::vector<OnlineDisplay>& out) const;
    // Whether the display is online, and its properties then.
    std::optional<OnlineDisplay> onlineDisplay(std::uint32_t id) const;

    // The display-configuration transaction.
    DisplayError beginConfiguration(DisplayConfiguration& configuration) const;
    DisplayError configureMirror(DisplayConfiguration& configuration, std::uint32_t display, std::uint32_t source) const;
    DisplayError configureOrigin(DisplayConfiguration& configuration, std::uint32_t display, std::int32_t x,
                                 std::int32_t y) const;
    DisplayError completeConfiguration(DisplayConfiguration& configuration, std::int32_t option) const;
    void cancelConfiguration(DisplayConfiguration& configuration) const;

    // The private virtual-display classes.
    bool classAvailable(std::string_view className) const;
    std::optional<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) const;
    std::optional<VirtualDisplayMode> makeMode(std::uint32_t width, std::uint32_t height, double refreshRate) const;
    bool applySettings(const VirtualDisplay& display, const VirtualDisplaySettings& settings) const;

    // The Sidecar framework, reached through methods looked up by name.
    bool sidecarFrameworkLoads() const;
    // The class "SidecarDisplayManager"; nil when the framework does not have it.
    SidecarObject sidecarManagerClass() const;
    // Whether the target offers the method with no argument and an object result.
    bool offers(const SidecarObject& target, std::string_view method) const;
    // Calls such a method; may raise a PlatformException.
    SidecarObject call(const SidecarObject& target, std::string_view method) const;
    // "configForDevice:" with its one device argument.
    bool offersConfigForDevice(const SidecarObject& manager) const;
    SidecarObject configForDevice(const SidecarObject& manager, const SidecarObject& device) const;
    // "connectToDevice:completion:" or "disconnectFromDevice:completion:"; the completion runs on
    // the scheduler's thread with the error, or never.
    bool offersConnection(const SidecarObject& manager, bool connect) const;
    void requestConnection(const SidecarObject& manager, const SidecarObject& device, bool connect,
                           std::function<void(std::optional<SidecarError>)> completion) const;

private:
    friend class VirtualDisplay;
    DisplayWorldState read() const;
    DisplayWorldState change(const std::function<void(DisplayWorldState&)>& edit) const;
    void raiseIfAsked(const DisplayWorldState& world, std::string_view method) const;
    void applyConnection(const std::string& identifier, bool connect) const;

    SimStore store_;
    Scheduler& scheduler_;
    pid_t ownerPid_;
    std::uint64_t ownerStartTicks_;
};

}  // namespace zd::sim
